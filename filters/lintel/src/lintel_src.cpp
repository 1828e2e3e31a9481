// The lintel element: a GstPushSrc that pushes the bytes of a lent ring as
// MPEG-1 layer 3 audio.
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>

#include "lintel/lintel.h"

namespace {
// Bytes of the wave format before its extension (cbSize ends at 18).
constexpr size_t kWaveFormatBytes = 18;
constexpr gint64 kEmptyWaitUs = 100 * G_TIME_SPAN_MILLISECOND;
}  // namespace

G_BEGIN_DECLS

GType lintel_if_get_type(void);

struct GstLintel {
  GstPushSrc parent;
  // Guarded by the object lock.
  TRingBuffer* ring;
  BYTE format[LINTEL_FORMAT_BLOCK];
  // The interruptible wait of an empty ring.
  GMutex waitLock;
  GCond waitCond;
  gboolean unlocked;
};

struct GstLintelClass {
  GstPushSrcClass parent_class;
};

G_END_DECLS

GType lintel_if_get_type(void) {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(G_TYPE_INTERFACE, LINTEL_IF_TYPE_NAME,
                                            sizeof(LintelIFInterface), nullptr, 0, nullptr,
                                            GTypeFlags(0));
    g_type_interface_add_prerequisite(t, GST_TYPE_ELEMENT);
    g_once_init_leave(&type, t);
  }
  return type;
}

static void gst_lintel_if_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(GstLintel, gst_lintel, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(lintel_if_get_type(), gst_lintel_if_init))

#define GST_LINTEL(obj) (reinterpret_cast<GstLintel*>(obj))

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/mpeg, mpegversion=(int)1, layer=(int)3"));

static HRESULT gst_lintel_register(GstElement* element, TRingBuffer* ring,
                                   const WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  GstLintel* self = GST_LINTEL(element);
  // Only the block's real size: the wave format and its extension bytes.
  size_t size = std::min<size_t>(kWaveFormatBytes + format->cbSize, LINTEL_FORMAT_BLOCK);
  GST_OBJECT_LOCK(self);
  self->ring = ring;
  std::memset(self->format, 0, sizeof self->format);
  std::memcpy(self->format, format, size);
  GST_OBJECT_UNLOCK(self);
  return S_OK;
}

static void gst_lintel_if_init(gpointer g_iface, gpointer) {
  static_cast<LintelIFInterface*>(g_iface)->RegisterLintelIF = gst_lintel_register;
}

// The offered format: MPEG audio with the channels and rate of the lent block.
static GstCaps* gst_lintel_get_caps(GstBaseSrc* src, GstCaps* filter) {
  GstLintel* self = GST_LINTEL(src);
  WAVEFORMATEX wf{};
  GST_OBJECT_LOCK(self);
  std::memcpy(static_cast<void*>(&wf), self->format, kWaveFormatBytes);
  GST_OBJECT_UNLOCK(self);
  GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, "layer",
                                      G_TYPE_INT, 3, "parsed", G_TYPE_BOOLEAN, FALSE, nullptr);
  if (wf.wFormatTag == WAVE_FORMAT_MPEGLAYER3 && wf.nSamplesPerSec > 0 && wf.nChannels > 0) {
    gst_caps_set_simple(caps, "rate", G_TYPE_INT, int(wf.nSamplesPerSec), "channels", G_TYPE_INT,
                        int(wf.nChannels), nullptr);
  }
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Only the offered format is accepted (another MPEG layer is refused).
static gboolean gst_lintel_query(GstBaseSrc* src, GstQuery* query) {
  if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
    return GST_BASE_SRC_CLASS(gst_lintel_parent_class)->query(src, query);
  GstCaps* caps = nullptr;
  gst_query_parse_accept_caps(query, &caps);
  GstCaps* offered = gst_lintel_get_caps(src, nullptr);
  gst_query_set_accept_caps_result(query, gst_caps_is_subset(caps, offered));
  gst_caps_unref(offered);
  return TRUE;
}

static GstFlowReturn gst_lintel_create(GstPushSrc* src, GstBuffer** out) {
  GstLintel* self = GST_LINTEL(src);
  GST_OBJECT_LOCK(self);
  TRingBuffer* ring = self->ring;
  GST_OBJECT_UNLOCK(self);

  int n = ring != nullptr ? ring->getDataSize() : 0;
  if (n > 0) {
    int m = std::min(n, LINTEL_MAX_BUFFER);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size_t(m), nullptr);
    if (buf == nullptr) return GST_FLOW_ERROR;
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    int got = ring->show(reinterpret_cast<char*>(map.data), m);
    ring->skip(got);
    gst_buffer_unmap(buf, &map);
    gst_buffer_set_size(buf, got);
    *out = buf;
    return GST_FLOW_OK;
  }

  // Nothing to send: an empty buffer after 100 ms, unless the pipeline stops first.
  g_mutex_lock(&self->waitLock);
  gint64 until = g_get_monotonic_time() + kEmptyWaitUs;
  while (!self->unlocked && g_cond_wait_until(&self->waitCond, &self->waitLock, until)) {
  }
  gboolean flushing = self->unlocked;
  g_mutex_unlock(&self->waitLock);
  if (flushing) return GST_FLOW_FLUSHING;
  *out = gst_buffer_new();
  return GST_FLOW_OK;
}

static gboolean gst_lintel_unlock(GstBaseSrc* src) {
  GstLintel* self = GST_LINTEL(src);
  g_mutex_lock(&self->waitLock);
  self->unlocked = TRUE;
  g_cond_broadcast(&self->waitCond);
  g_mutex_unlock(&self->waitLock);
  return TRUE;
}

static gboolean gst_lintel_unlock_stop(GstBaseSrc* src) {
  GstLintel* self = GST_LINTEL(src);
  g_mutex_lock(&self->waitLock);
  self->unlocked = FALSE;
  g_mutex_unlock(&self->waitLock);
  return TRUE;
}

static void gst_lintel_finalize(GObject* object) {
  GstLintel* self = GST_LINTEL(object);
  g_mutex_clear(&self->waitLock);
  g_cond_clear(&self->waitCond);
  G_OBJECT_CLASS(gst_lintel_parent_class)->finalize(object);
}

static void gst_lintel_class_init(GstLintelClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* push_class = GST_PUSH_SRC_CLASS(klass);
  object_class->finalize = gst_lintel_finalize;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Lintel", "Source/Audio",
                                        "Pushes MP3 data from a lent ring buffer", "Vy Pellwick");
  base_class->get_caps = GST_DEBUG_FUNCPTR(gst_lintel_get_caps);
  base_class->query = GST_DEBUG_FUNCPTR(gst_lintel_query);
  base_class->unlock = GST_DEBUG_FUNCPTR(gst_lintel_unlock);
  base_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_lintel_unlock_stop);
  push_class->create = GST_DEBUG_FUNCPTR(gst_lintel_create);
}

static void gst_lintel_init(GstLintel* self) {
  self->ring = nullptr;
  std::memset(self->format, 0, sizeof self->format);
  g_mutex_init(&self->waitLock);
  g_cond_init(&self->waitCond);
  self->unlocked = FALSE;
  gst_base_src_set_blocksize(GST_BASE_SRC(self), LINTEL_MAX_BUFFER);
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, LINTEL_FACTORY, GST_RANK_NONE, gst_lintel_get_type());
}

#define PACKAGE "vy"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lintel,
                  "MP3 push source for the phone-movie suite", plugin_init, "0.1", "Proprietary",
                  "Vy Pellwick", "https://zelk.invalid/")
