// The sonatap element: a GstBaseSink that hands each PCM buffer to the
// program's callback with the connected format and byte-count times.
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include "platform/time_units.h"
#include "sonatap/sonatap.h"

namespace {

struct PcmTypeRow {
  int bit;
  int rate;
  int bits;
  int channels;
};

constexpr PcmTypeRow kPcmTypes[] = {
    {PCMTYPE_44K_16BIT_MONO, 44100, 16, 1}, {PCMTYPE_44K_16BIT_STEREO, 44100, 16, 2},
    {PCMTYPE_44K_8BIT_MONO, 44100, 8, 1},   {PCMTYPE_44K_8BIT_STEREO, 44100, 8, 2},
    {PCMTYPE_22K_16BIT_MONO, 22050, 16, 1}, {PCMTYPE_22K_16BIT_STEREO, 22050, 16, 2},
    {PCMTYPE_22K_8BIT_MONO, 22050, 8, 1},   {PCMTYPE_22K_8BIT_STEREO, 22050, 8, 2},
    {PCMTYPE_11K_16BIT_MONO, 11025, 16, 1}, {PCMTYPE_11K_16BIT_STEREO, 11025, 16, 2},
    {PCMTYPE_11K_8BIT_MONO, 11025, 8, 1},   {PCMTYPE_11K_8BIT_STEREO, 11025, 8, 2},
    {PCMTYPE_8K_16BIT_MONO, 8000, 16, 1},   {PCMTYPE_8K_16BIT_STEREO, 8000, 16, 2},
    {PCMTYPE_8K_8BIT_MONO, 8000, 8, 1},     {PCMTYPE_8K_8BIT_STEREO, 8000, 8, 2},
};

}  // namespace

G_BEGIN_DECLS

// The callback interface type, registered under the name the programs look up.
GType sonatap_cb_get_type(void);

struct GstSonatap {
  GstBaseSink parent;
  // Guarded by the object lock.
  PcmSampleCallback callback;
  int mask;
  // Streaming thread only (and set_caps, which runs on it).
  WAVEFORMATEX format;
  guint64 bytesDelivered;
  REFERENCE_TIME start;
  REFERENCE_TIME end;
};

struct GstSonatapClass {
  GstBaseSinkClass parent_class;
};

G_END_DECLS

GType sonatap_cb_get_type(void) {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(G_TYPE_INTERFACE, SONATAP_CB_TYPE_NAME,
                                            sizeof(SonatapCBInterface), nullptr, 0, nullptr,
                                            GTypeFlags(0));
    g_type_interface_add_prerequisite(t, GST_TYPE_ELEMENT);
    g_once_init_leave(&type, t);
  }
  return type;
}

static void gst_sonatap_cb_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(GstSonatap, gst_sonatap, GST_TYPE_BASE_SINK,
                        G_IMPLEMENT_INTERFACE(sonatap_cb_get_type(), gst_sonatap_cb_init))

#define GST_SONATAP(obj) (reinterpret_cast<GstSonatap*>(obj))

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string){ S16LE, U8 }, layout=(string)interleaved, "
                    "rate=(int)[ 1, MAX ], channels=(int)[ 1, MAX ]"));

static HRESULT gst_sonatap_set_callback(GstElement* element, PcmSampleCallback fn, int mask) {
  GstSonatap* self = GST_SONATAP(element);
  GST_OBJECT_LOCK(self);
  self->callback = fn;
  self->mask = mask;
  GST_OBJECT_UNLOCK(self);
  return S_OK;
}

static void gst_sonatap_cb_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<SonatapCBInterface*>(g_iface);
  iface->SetCallBackFunc = gst_sonatap_set_callback;
}

// The caps the mask lets through.
static GstCaps* gst_sonatap_get_caps(GstBaseSink* sink, GstCaps* filter) {
  GstSonatap* self = GST_SONATAP(sink);
  GST_OBJECT_LOCK(self);
  int mask = self->mask;
  GST_OBJECT_UNLOCK(self);

  GstCaps* caps;
  if (mask == PCMTYPE_IGNORE) {
    caps = gst_static_pad_template_get_caps(&sink_template);
  } else {
    caps = gst_caps_new_empty();
    for (const PcmTypeRow& row : kPcmTypes) {
      if ((mask & row.bit) == 0) continue;
      gst_caps_append_structure(
          caps,
          gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, row.bits == 16 ? "S16LE" : "U8",
                            "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, row.rate,
                            "channels", G_TYPE_INT, row.channels, nullptr));
    }
  }
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// The connected format: kept here, not in the accept-caps checks, so a
// format that was only asked about never replaces it.
static gboolean gst_sonatap_set_caps(GstBaseSink* sink, GstCaps* caps) {
  GstSonatap* self = GST_SONATAP(sink);
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return FALSE;
  GstAudioFormat fmt = GST_AUDIO_INFO_FORMAT(&info);
  if (fmt != GST_AUDIO_FORMAT_S16LE && fmt != GST_AUDIO_FORMAT_U8) return FALSE;
  if (GST_AUDIO_INFO_LAYOUT(&info) != GST_AUDIO_LAYOUT_INTERLEAVED) return FALSE;
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = static_cast<WORD>(GST_AUDIO_INFO_CHANNELS(&info));
  wf.nSamplesPerSec = static_cast<DWORD>(GST_AUDIO_INFO_RATE(&info));
  wf.wBitsPerSample = static_cast<WORD>(GST_AUDIO_INFO_WIDTH(&info));
  wf.nBlockAlign = static_cast<WORD>(GST_AUDIO_INFO_BPF(&info));
  wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
  wf.cbSize = 0;
  self->format = wf;
  return TRUE;
}

static GstFlowReturn gst_sonatap_render(GstBaseSink* sink, GstBuffer* buffer) {
  GstSonatap* self = GST_SONATAP(sink);
  GST_OBJECT_LOCK(self);
  PcmSampleCallback cb = self->callback;
  GST_OBJECT_UNLOCK(self);
  if (cb == nullptr) return GST_FLOW_OK;

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  self->bytesDelivered += map.size;
  DWORD rate = self->format.nAvgBytesPerSec;
  self->end =
      rate == 0 ? 0
                : static_cast<REFERENCE_TIME>(self->bytesDelivered * vy::kRefTimePerSecond / rate);
  WAVEFORMATEX format = self->format;  // the callback gets a copy it may not keep
  cb(const_cast<BYTE*>(map.data), static_cast<long>(map.size), &format, self->start, self->end);
  self->start = self->end;
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

static void gst_sonatap_class_init(GstSonatapClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSinkClass* sink_class = GST_BASE_SINK_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Sonatap", "Sink/Audio",
                                        "Hands every PCM buffer to a program callback",
                                        "Vy Pellwick");
  sink_class->get_caps = GST_DEBUG_FUNCPTR(gst_sonatap_get_caps);
  sink_class->set_caps = GST_DEBUG_FUNCPTR(gst_sonatap_set_caps);
  sink_class->render = GST_DEBUG_FUNCPTR(gst_sonatap_render);
}

static void gst_sonatap_init(GstSonatap* self) {
  self->callback = nullptr;
  self->mask = PCMTYPE_IGNORE;
  self->format = WAVEFORMATEX{};
  self->bytesDelivered = 0;
  self->start = 0;
  self->end = 0;
  // Nothing is played: buffers go to the callback as fast as it takes them.
  gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
  gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(self), FALSE);
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, SONATAP_FACTORY, GST_RANK_NONE, gst_sonatap_get_type());
}

#define PACKAGE "vy"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, sonatap,
                  "PCM grabbing sink for the phone-movie suite", plugin_init, "0.1", "Proprietary",
                  "Vy Pellwick", "https://zelk.invalid/")
