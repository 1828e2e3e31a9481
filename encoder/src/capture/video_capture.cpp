// TVideoCapture on GStreamer: source ! videoconvert ! videoscale ! videorate
// ! capsfilter [! videoflip] ! appsink.  The caps filter holds the format,
// size and rate in force; a change is made with the pipeline stopped, and
// only taken when the pipeline then delivers it.
#include "vidraft/video_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "corvane/direct_draw.h"
#include "corvane/yuv_convert.h"
#include "platform/msgbox.h"

namespace {

// Module-wide state: the message window of the most recent capture object
// and the copy of the last frame header sent to it.
std::mutex gModuleLock;
// Both are guarded by gModuleLock. Constructing a capture object overwrites them, so the newest
// object receives the frames and deliver() drops those of an older one.
HWND gMsgWnd = nullptr;
const TVideoCapture* gMsgOwner = nullptr;
// lpData points into the owner's `packed` buffer, so the contents hold until that object's next
// frame or its destruction.
VIDEOHDR gFrameHeader;

// Guards the configuration and the dialog below. Readers copy them out under the lock and work on
// the copy, so the lock is not held while a device opens or a dialog is up.
std::mutex gConfigLock;
TVideoCaptureConfig gConfig;
TVideoCapture::FormatDialog gFormatDialog;

constexpr int kWaitMs = 5000;  // what a device may take to start or change format

// The static runs the initialisation once, even with several threads calling, and a failure is
// remembered as well: later calls return false without trying again.
bool gstReady() {
  static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
  return ok;
}

// The video sources of the device monitor, in its order.
std::vector<GstDevice*> listDevices() {
  // The caller owns one reference per returned device and gives them back with releaseDevices().
  // The list is empty when GStreamer or the monitor does not start.
  std::vector<GstDevice*> out;
  if (!gstReady()) return out;
  GstDeviceMonitor* mon = gst_device_monitor_new();
  gst_device_monitor_add_filter(mon, "Video/Source", nullptr);
  if (gst_device_monitor_start(mon)) {
    GList* devs = gst_device_monitor_get_devices(mon);
    for (GList* l = devs; l; l = l->next) out.push_back(GST_DEVICE(l->data));
    g_list_free(devs);  // the references move into out
    gst_device_monitor_stop(mon);
  }
  gst_object_unref(mon);
  return out;
}

void releaseDevices(std::vector<GstDevice*>& devs) {
  for (GstDevice* d : devs) gst_object_unref(d);
  devs.clear();
}

// The V4L2 card name, when present, replaces the display name. The version is unpacked as major,
// minor and patch: 0x060102 is appended as " 6.1.2".
std::string deviceName(GstDevice* d) {
  gchar* display = gst_device_get_display_name(d);
  std::string name = display ? display : "";
  g_free(display);
  if (GstStructure* props = gst_device_get_properties(d)) {
    if (const gchar* card = gst_structure_get_string(props, "v4l2.device.card")) name = card;
    guint version = 0;
    if (gst_structure_get_uint(props, "v4l2.device.version", &version)) {
      char v[32];
      std::snprintf(v, sizeof v, " %u.%u.%u", version >> 16, (version >> 8) & 0xFF, version & 0xFF);
      name += v;
    }
    gst_structure_free(props);
  }
  return name;
}

// Sizes offered for a device whose caps give a range.
const int kCommonSizes[][2] = {{96, 80}, {128, 96}, {160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

// Accepts a fixed integer, an inclusive range, or a list of either, which is searched recursively.
// A missing field (null) matches nothing.
bool inRange(const GValue* v, int x) {
  if (!v) return false;
  if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v) == x;
  if (GST_VALUE_HOLDS_INT_RANGE(v)) return x >= gst_value_get_int_range_min(v) && x <= gst_value_get_int_range_max(v);
  if (GST_VALUE_HOLDS_LIST(v))
    for (guint i = 0; i < gst_value_list_get_size(v); ++i)
      if (inRange(gst_value_list_get_value(v, i), x)) return true;
  return false;
}

// JPEG has no raw pixel format, so it gets its own name. When a structure lists several formats
// the first one stands for all, and without a usable format field the media type is the name.
std::string formatName(const GstStructure* s) {
  const gchar* media = gst_structure_get_name(s);
  if (std::strcmp(media, "image/jpeg") == 0) return "MJPG";
  const GValue* f = gst_structure_get_value(s, "format");
  if (f && G_VALUE_HOLDS_STRING(f)) return g_value_get_string(f);
  if (f && GST_VALUE_HOLDS_LIST(f) && gst_value_list_get_size(f) > 0) {
    const GValue* first = gst_value_list_get_value(f, 0);
    if (G_VALUE_HOLDS_STRING(first)) return g_value_get_string(first);
  }
  return media;
}

// A structure with fixed width and height gives one entry; otherwise the common sizes are tested
// against its ranges. Width 160..640 with height 120..480 gives five: 160x120, 176x144, 320x240,
// 352x288 and 640x480. Null caps give an empty list.
std::vector<TVideoCaptureFormat> formatsOf(GstCaps* caps) {
  std::vector<TVideoCaptureFormat> out;
  if (!caps) return out;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    const std::string name = formatName(s);
    int w = 0, h = 0;
    auto add = [&](int fw, int fh) {
      // Structures that differ in some other field, such as frame rate, would repeat the same name
      // and size, so duplicates are left out here.
      for (const auto& f : out)
        if (f.name == name && f.width == fw && f.height == fh) return;
      out.push_back({name, fw, fh});
    };
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
      add(w, h);
    } else {
      for (auto& sz : kCommonSizes)
        if (inRange(gst_structure_get_value(s, "width"), sz[0]) && inRange(gst_structure_get_value(s, "height"), sz[1]))
          add(sz[0], sz[1]);
    }
    // Tested after a whole structure, so the list can end a little above 64: 63 entries plus seven
    // common sizes make 70.
    if (out.size() >= 64) break;
  }
  return out;
}

}  // namespace

namespace vidraft {
// Microseconds per frame. 29 and 59 stand for the fractional rates, as 1000000 / 33366 is about
// 29.97 and 1000000 / 16683 about 59.94. Other rates divide and truncate, 15 giving 66666. Zero or
// a negative rate gives 0, which setFrameRate() takes as "ignore".
DWORD captureFrameInterval(int fps) {
  if (fps == 29) return 33366;
  if (fps == 59) return 16683;
  return fps > 0 ? 1000000u / static_cast<DWORD>(fps) : 0;
}
}  // namespace vidraft

// Holds the pipeline and what its streaming thread needs. `pipeline` is the one owned GStreamer
// reference; `filter` and `sink` belong to the pipeline once added to it and go when it goes.
struct TVideoCapture::Impl {
  TVideoCapture* self = nullptr;
  std::unique_ptr<vy::MessageWindow> capWnd;
  std::unique_ptr<vy::ChildSurface> surface;
  GstElement* pipeline = nullptr;
  GstElement* filter = nullptr;
  GstElement* sink = nullptr;
  // Set by Connect() before build(), because the caps, the flip element, the packing in deliver()
  // and the preview conversion all depend on it and must agree for the life of a pipeline.
  bool bgr = false;
  std::vector<TVideoCaptureFormat> formats;

  // Frames reach the message window only while `notify` is set; `inflight`
  // counts the streaming thread's calls under way so the owner can wait
  // until none is.
  std::atomic<bool> notify{false};
  std::atomic<int> inflight{0};
  std::atomic<bool> preview{true};
  std::atomic<DWORD> previewMs{100};
  std::atomic<GstClockTime> lastPreview{GST_CLOCK_TIME_NONE};

  // Streaming thread only.
  std::vector<unsigned char> packed, rgb;

  ~Impl() { teardown(); }

  // Stops notices and waits, handling sent messages, until the streaming
  // thread has left every call.
  void quiesce() {
    // The flag is cleared before the wait. A call that still read it as true has already been
    // counted in `inflight`, so once the count is zero no frame message is under way. The
    // streaming thread may be inside SendMessage to a window of this thread, and waiting without
    // handling sent messages would then deadlock.
    notify = false;
    vy::waitDispatching([&] { return inflight.load() == 0; }, INFINITE);
  }
  // Reopens the gate only if a capture was started, so a format change made before startCapture()
  // does not begin sending frames.
  void resume() { notify = self->started_.load() != 0; }

  void teardown() {
    // Must come before the state change: going to NULL waits for the streaming thread, which could
    // itself be waiting in SendMessage for this one. With no pipeline the rest just clears, so
    // repeated calls do no harm.
    quiesce();
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    pipeline = filter = sink = nullptr;
    formats.clear();
  }

  // A zero size or a zero interval leaves that field out, and negotiation then chooses it. The
  // caller owns the returned caps.
  GstCaps* makeCaps(int w, int h, DWORD intervalUs) const {
    GstCaps* c = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, bgr ? "BGR" : "I420", nullptr);
    if (w > 0 && h > 0) gst_caps_set_simple(c, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
    if (intervalUs > 0) {
      gint n = 0, d = 0;
      // The interval becomes a rate: 100000 microseconds gives 10.0 and so 10/1.
      gst_util_double_to_fraction(1e6 / intervalUs, &n, &d);
      gst_caps_set_simple(c, "framerate", GST_TYPE_FRACTION, n, d, nullptr);
    }
    gst_caps_set_simple(c, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    return c;
  }

  // The size the sink pad runs at; false when it has none within the wait.
  bool currentSize(int* w, int* h) {
    // Caps appear on the pad only after negotiation, which happens on the streaming side, so they
    // are polled for up to kWaitMs.
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    bool ok = false;
    for (int waited = 0; !ok && waited < kWaitMs; waited += 10) {
      if (GstCaps* c = gst_pad_get_current_caps(pad)) {
        const GstStructure* s = gst_caps_get_structure(c, 0);
        ok = gst_structure_get_int(s, "width", w) && gst_structure_get_int(s, "height", h);
        gst_caps_unref(c);
      }
      if (!ok) {
        // Serves as the 10 ms pause between polls and as the error check: an error message ends
        // the wait at once. It relies on onBus() letting errors through to the bus.
        GstMessage* m = gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), 10 * GST_MSECOND, GST_MESSAGE_ERROR);
        if (m) {
          gst_message_unref(m);
          break;
        }
      }
    }
    gst_object_unref(pad);
    return ok;
  }

  // Stops the pipeline, puts the caps in force and starts it again; true
  // when it then runs at the size asked for (any size when w is 0).
  bool run(int w, int h, DWORD intervalUs, int* gotW, int* gotH) {
    // In READY no data flows, so the filter's caps can be replaced without a frame of the old
    // format passing through the new setting.
    gst_element_set_state(pipeline, GST_STATE_READY);
    GstCaps* c = makeCaps(w, h, intervalUs);
    g_object_set(filter, "caps", c, nullptr);
    gst_caps_unref(c);
    // An error left from an earlier run would otherwise be popped by currentSize() and fail this
    // one. Flushing is switched off again before the start so that new errors are kept.
    gst_bus_set_flushing(GST_ELEMENT_BUS(pipeline), TRUE);  // old errors go
    gst_bus_set_flushing(GST_ELEMENT_BUS(pipeline), FALSE);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    int cw = 0, ch = 0;
    // PLAYING is usually reached asynchronously, so the call above returning without failure
    // proves little; the size on the sink pad is the real test. gotW and gotH are written on
    // success only.
    if (!currentSize(&cw, &ch) || (w > 0 && (cw != w || ch != h))) return false;
    *gotW = cw, *gotH = ch;
    return true;
  }

  bool build(GstElement* source) {
    pipeline = gst_pipeline_new("capture");
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* rate = gst_element_factory_make("videorate", nullptr);
    filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* flip = bgr ? gst_element_factory_make("videoflip", nullptr) : nullptr;
    sink = gst_element_factory_make("appsink", nullptr);
    if (!pipeline || !source || !convert || !scale || !rate || !filter || !sink || (bgr && !flip)) {
      // None of these is in a bin yet. ref_sink turns a floating reference into an owned one,
      // which the unref then drops, destroying the element, the caller's source included.
      for (GstElement* e : {source, convert, scale, rate, filter, flip, sink})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      if (pipeline) gst_object_unref(pipeline);
      pipeline = filter = sink = nullptr;
      return false;
    }
    // From here the pipeline owns the elements, so releasing the pipeline releases them too.
    gst_bin_add_many(GST_BIN(pipeline), source, convert, scale, rate, filter, sink, nullptr);
    bool linked = gst_element_link_many(source, convert, scale, rate, filter, nullptr);
    if (flip) {
      // Turns the BGR picture bottom-up, the row order that the preview conversion expects.
      gst_util_set_object_arg(G_OBJECT(flip), "method", "vertical-flip");
      gst_bin_add(GST_BIN(pipeline), flip);
      linked = linked && gst_element_link_many(filter, flip, sink, nullptr);
    } else {
      linked = linked && gst_element_link(filter, sink);
    }
    // Frames are handed over as they arrive, not held for the clock. With a queue of two and no
    // dropping, a slow receiver holds back the streaming thread instead of losing frames.
    g_object_set(sink, "sync", FALSE, "max-buffers", 2, "drop", FALSE, nullptr);
    GstAppSinkCallbacks cb{};
    cb.new_sample = &Impl::onSample;
    // The callbacks keep a bare pointer to this Impl, so it has to outlive the pipeline; ~Impl()
    // guarantees that by tearing the pipeline down first.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    gst_bus_set_sync_handler(GST_ELEMENT_BUS(pipeline), &Impl::onBus, this, nullptr);
    return linked;
  }

  // The device's own formats: what its source pad can give.
  bool readFormats(GstElement* source) {
    // READY opens the device, and the query can then report its real modes instead of the general
    // ones of the element. No pad or no caps leaves the list empty, which Connect() treats as no
    // device.
    gst_element_set_state(source, GST_STATE_READY);
    GstPad* pad = gst_element_get_static_pad(source, "src");
    GstCaps* caps = pad ? gst_pad_query_caps(pad, nullptr) : nullptr;
    formats = formatsOf(caps);
    if (caps) gst_caps_unref(caps);
    if (pad) gst_object_unref(pad);
    return !formats.empty();
  }

  // Errors during a capture are shown; only errors are kept on the bus (the
  // format changes look for them), every other message is dropped.
  static GstBusSyncReply onBus(GstBus*, GstMessage* m, gpointer data) {
    // Runs in the thread that posted the message, not in the owner's thread. An error is passed on
    // after being shown, so currentSize() still finds it.
    auto* impl = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return GST_BUS_DROP;
    if (impl->self->started_.load()) {
      GError* err = nullptr;
      gst_message_parse_error(m, &err, nullptr);
      vy::MessageBox(impl->capWnd.get(), err ? err->message : "capture error", "TVideoCapture", MB_ICONWARNING);
      if (err) g_error_free(err);
    }
    return GST_BUS_PASS;
  }

  static GstFlowReturn onSample(GstAppSink* appsink, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    // Counted before deliver() reads `notify`; quiesce() depends on this order.
    impl->inflight.fetch_add(1);
    impl->deliver(sample);
    impl->inflight.fetch_sub(1);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  void deliver(GstSample* sample) {
    GstVideoInfo info;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    if (!buf || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) return;
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    // Planes packed without padding, as the frame buffer reads them.
    const int planes = bgr ? 1 : 3;
    std::size_t total = 0;
    int pw[3], ph[3];
    for (int p = 0; p < planes; ++p) {
      // Chroma sizes round up, so a width of 175 has 88 chroma columns. A 176x144 I420 frame takes
      // 25344 + 2 * 6336 = 38016 bytes. BGR rows are exactly 3 * w bytes, without padding to a
      // multiple of four.
      pw[p] = bgr ? w * 3 : (p == 0 ? w : (w + 1) / 2);
      ph[p] = p == 0 ? h : (h + 1) / 2;
      total += static_cast<std::size_t>(pw[p]) * static_cast<std::size_t>(ph[p]);
    }
    packed.resize(total);
    unsigned char* out = packed.data();
    for (int p = 0; p < planes; ++p) {
      const auto* src = static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      for (int y = 0; y < ph[p]; ++y, out += pw[p])
        std::memcpy(out, src + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(pw[p]));
    }
    gst_video_frame_unmap(&frame);

    const GstClockTime pts = GST_BUFFER_PTS(buf);
    // Comes before the `notify` test, so the preview runs while connected even when no capture has
    // been started.
    showPreview(w, h, pts);
    if (!notify.load()) return;
    HWND target;
    {
      std::lock_guard<std::mutex> lk(gModuleLock);
      // A newer capture object has taken over the window, or the window is gone.
      if (!gMsgWnd || gMsgOwner != self) return;
      target = gMsgWnd;
    }
    // Only the object that owns the module's window writes the copy, from its
    // one streaming thread.
    gFrameHeader = VIDEOHDR{};
    gFrameHeader.lpData = packed.data();
    gFrameHeader.dwBufferLength = static_cast<DWORD>(total);
    gFrameHeader.dwBytesUsed = static_cast<DWORD>(total);
    // Milliseconds of the buffer's timestamp, or 0 when it has none. The 32-bit value wraps after
    // about 49 days.
    gFrameHeader.dwTimeCaptured = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<DWORD>(pts / GST_MSECOND) : 0;
    // SendMessage returns only when the window has handled the frame, so `packed` stays unchanged
    // meanwhile. The handler must copy whatever it wants to keep, as the next frame overwrites the
    // buffer.
    SendMessage(target, WM_VCAP_FRAME, 0, reinterpret_cast<LPARAM>(&gFrameHeader));
  }

  void showPreview(int w, int h, GstClockTime pts) {
    if (!preview.load() || !surface || w < 2 || h < 2) return;
    const GstClockTime last = lastPreview.load();
    // Skips a frame that follows the last shown one too closely: at 100 ms and 33 ms frames about
    // one in three or four is drawn. A timestamp lower than the last one, as after a pipeline
    // restart, is shown at once, and so is a frame without a timestamp.
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(last) && pts >= last &&
        pts - last < previewMs.load() * GST_MSECOND)
      return;
    lastPreview = pts;
    rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (bgr) {
      // Bottom-up BGR24 to bottom-up RGB32.
      const unsigned char* s = packed.data();
      for (std::size_t i = 0, n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h); i < n; ++i, s += 3)
        rgb[i * 4] = s[0], rgb[i * 4 + 1] = s[1], rgb[i * 4 + 2] = s[2], rgb[i * 4 + 3] = 0;
    } else {
      unsigned char* y = packed.data();
      // The plane offsets repeat the rounding used for packing in deliver(); the two must change
      // together.
      unsigned char* u = y + static_cast<std::size_t>(w) * h;
      unsigned char* v = u + static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
      YUV420toRGB(y, u, v, rgb.data(), w, h, 32);
    }
    const RECT dst{0, 0, surface->width(), surface->height()};  // scaled into the window
    surface->present(rgb.data(), w, h, w * 4, true, dst);
  }
};

// Takes over the module's frame messages from any earlier object, creates the preview surface and
// fills in the device names. No device is opened until Connect().
TVideoCapture::TVideoCapture(HWND msgWnd, HWND parent, int overlay)
    : overlay_(overlay), parent_(parent), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  {
    std::lock_guard<std::mutex> lk(gModuleLock);
    gMsgWnd = msgWnd;
    gMsgOwner = this;
  }
  impl_->capWnd = std::make_unique<vy::MessageWindow>();
  impl_->surface = vy::createChildSurface(parent, "Capture Window");
  impl_->surface->setGeometry(0, 0, 160, 120);
  impl_->surface->setVisible(true);
  vy::BindPictureSink(impl_->capWnd.get(), impl_->surface.get());

  const TVideoCaptureConfig cfg = GetConfig();
  // A configured source takes slot 0 alone, named with the GStreamer version. Otherwise the first
  // ten monitored devices fill the slots in order, the same indices Connect() uses.
  if (!cfg.source.empty()) {
    gchar* version = gstReady() ? gst_version_string() : nullptr;
    std::snprintf(names_[0], sizeof names_[0], "%s %s", cfg.source.c_str(), version ? version : "");
    g_free(version);
  } else {
    std::vector<GstDevice*> devs = listDevices();
    for (std::size_t i = 0; i < devs.size() && i < 10; ++i)
      std::snprintf(names_[i], sizeof names_[i], "%s", deviceName(devs[i]).c_str());
    releaseDevices(devs);
  }
}

TVideoCapture::~TVideoCapture() {
  // Disconnect() comes first, because the streaming thread draws on the surface and sends messages
  // until it is stopped. Only then are the surface unbound and Impl destroyed.
  Disconnect();
  vy::BindPictureSink(impl_->capWnd.get(), nullptr);
  impl_.reset();
  std::lock_guard<std::mutex> lk(gModuleLock);
  // A newer object may own the module state by now, and its window must stay. The header is
  // cleared because its data pointer led into the buffer just freed.
  if (gMsgOwner == this) {
    gMsgWnd = nullptr;
    gMsgOwner = nullptr;
    gFrameHeader = VIDEOHDR{};
  }
}

HWND TVideoCapture::GetCapWndHandle() const { return impl_->capWnd.get(); }

const char* TVideoCapture::GetDeviceName(int i) const { return i >= 0 && i < 10 ? names_[i] : ""; }

// A copy. It is empty before a successful Connect() and after Disconnect().
std::vector<TVideoCaptureFormat> TVideoCapture::GetFormats() const { return impl_->formats; }

int TVideoCapture::GetBitsPerPixel() const { return impl_->bgr ? 24 : 12; }

// Takes effect at the next Connect() or construction; a pipeline already running keeps its source
// and pixel format.
void TVideoCapture::SetConfig(const TVideoCaptureConfig& config) {
  std::lock_guard<std::mutex> lk(gConfigLock);
  gConfig = config;
}

TVideoCaptureConfig TVideoCapture::GetConfig() {
  std::lock_guard<std::mutex> lk(gConfigLock);
  return gConfig;
}

void TVideoCapture::SetFormatDialog(FormatDialog dialog) {
  std::lock_guard<std::mutex> lk(gConfigLock);
  gFormatDialog = std::move(dialog);
}

// Returns 1 when connected, else 0. An index of 0..9 tries that device alone; any other value
// tries the slots in order and keeps the first that opens. The pipeline is then already running,
// but no frame is sent until startCapture().
int TVideoCapture::Connect(int index) {
  Disconnect();
  connected_ = 0;
  current_ = index;
  if (!gstReady()) return 0;
  const TVideoCaptureConfig cfg = GetConfig();
  impl_->bgr = cfg.bgr24;
  std::vector<GstDevice*> devs = cfg.source.empty() ? listDevices() : std::vector<GstDevice*>{};
  auto open = [&](int i) -> bool {
    GstElement* source = nullptr;
    if (!cfg.source.empty()) {
      // TRUE gives the bin a ghost pad for its unlinked output, which is the "src" pad that
      // readFormats() asks for.
      if (i == 0) source = gst_parse_bin_from_description(cfg.source.c_str(), TRUE, nullptr);
    } else if (i < static_cast<int>(devs.size())) {
      source = gst_device_create_element(devs[static_cast<std::size_t>(i)], nullptr);
    }
    if (!source || !impl_->build(source)) return false;
    // The device's capabilities: without them it is not connected.
    if (!impl_->readFormats(source)) {
      impl_->teardown();
      return false;
    }
    int w = 0, h = 0;
    // The first run leaves the size open to learn what the device delivers; the second fixes that
    // size in the filter.
    if (!impl_->run(0, 0, parms_.dwRequestMicroSecPerFrame, &w, &h) ||
        !impl_->run(w, h, parms_.dwRequestMicroSecPerFrame, &w, &h)) {
      impl_->teardown();
      return false;
    }
    width_ = w, height_ = h;
    return true;
  };
  // Each connection starts from the defaults, so a frame rate has to be set after Connect() to
  // have effect.
  parms_ = TVideoCaptureParms{};  // 10 frames per second, no sound
  bool ok = false;
  if (index < 0 || index > 9) {
    for (int i = 0; i < 10 && !ok; ++i)
      if ((ok = open(i))) current_ = i;
  } else {
    ok = open(index);
  }
  releaseDevices(devs);
  if (!ok) return 0;
  connected_ = 1;
  impl_->surface->setGeometry(0, 0, width_, height_);
  // No overlay here: the preview at 100 ms, scaled into the window.
  overlay_ = 0;
  impl_->previewMs = 100;
  impl_->preview = true;
  return 1;
}

void TVideoCapture::Disconnect() {
  impl_->teardown();
  started_ = 0;
  connected_ = 0;
}

// The pipeline has been running since Connect(), so this merely opens the gate. started_ is set
// first because resume() reads it.
void TVideoCapture::startCapture() {
  if (!connected_) return;
  started_ = 1;
  impl_->resume();
}

// Once quiesce() returns, no frame message is in progress and none follows. The pipeline goes on
// running for the preview.
void TVideoCapture::stopCapture() {
  if (!connected_ || !started_) return;
  impl_->quiesce();
  started_ = 0;
}

void TVideoCapture::setFrameRate(int fps) {
  const DWORD interval = vidraft::captureFrameInterval(fps);
  if (interval == 0) return;
  parms_.dwRequestMicroSecPerFrame = interval;
  if (!connected_) return;
  // No frame message may be under way while the pipeline restarts, for the reason given in
  // teardown(). resume() then restores the earlier state, started or not.
  impl_->quiesce();
  int w = 0, h = 0;
  impl_->run(width_, height_, interval, &w, &h);
  // The preview follows the new rate: 33366 microseconds gives 33 ms, just under the frame
  // distance, so the throttle lets successive frames through.
  if (!overlay_) impl_->previewMs = interval / 1000;
  impl_->resume();
}

// Returns 1 when the pipeline delivers exactly w x h. width_, height_ and the surface change only
// then; on failure they still describe the old format, which is put back.
int TVideoCapture::setPictureSize(int w, int h) {
  if (!connected_ || w <= 0 || h <= 0) return 0;
  impl_->quiesce();
  impl_->preview = false;
  int gw = 0, gh = 0;
  const int r = impl_->run(w, h, parms_.dwRequestMicroSecPerFrame, &gw, &gh) ? 1 : 0;
  if (r) {
    width_ = w, height_ = h;
    impl_->surface->setGeometry(0, 0, w, h);
  } else {
    // The old format again.
    impl_->run(width_, height_, parms_.dwRequestMicroSecPerFrame, &gw, &gh);
  }
  impl_->preview = true;
  impl_->resume();
  return r;
}

// Offers the device's formats and applies the chosen size through setPictureSize(). The dialog is
// called on copies, with gConfigLock released, so it may itself use the configuration calls.
void TVideoCapture::execVideoFormat() {
  if (!connected_) return;
  FormatDialog dialog;
  {
    std::lock_guard<std::mutex> lk(gConfigLock);
    dialog = gFormatDialog;
  }
  if (!dialog) return;
  const std::vector<TVideoCaptureFormat> formats = impl_->formats;
  // Stays -1 when no listed format has the current size; the first match wins. An answer outside
  // the list leaves the format as it is.
  int current = -1;
  for (std::size_t i = 0; i < formats.size() && current < 0; ++i)
    if (formats[i].width == width_ && formats[i].height == height_) current = static_cast<int>(i);
  const int chosen = dialog(parent_, formats, current);
  if (chosen >= 0 && chosen < static_cast<int>(formats.size()))
    setPictureSize(formats[static_cast<std::size_t>(chosen)].width, formats[static_cast<std::size_t>(chosen)].height);
}

void TVideoCapture::setOverlaySize(int w, int h) { impl_->surface->setGeometry(0, 0, w, h); }

// The preview is switched off while the surface changes size, so new frames are not drawn
// meanwhile.
void TVideoCapture::setPreviewSize(int w, int h) {
  impl_->preview = false;
  impl_->surface->setGeometry(0, 0, w, h);
  impl_->preview = true;
}

void TVideoCapture::MoveMsgProc(void*) { impl_->surface->repaint(); }

// Null when there is no memory for the object itself.
TVideoCapture* TVideoCaptureCreate(HWND msgWnd, HWND parent, int overlay) {
  return new (std::nothrow) TVideoCapture(msgWnd, parent, overlay);
}

void TVideoCaptureDestroy(TVideoCapture* c) { delete c; }
