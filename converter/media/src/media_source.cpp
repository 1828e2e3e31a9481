// The converter's media source: filesrc ! decodebin, the video branch into an
// appsink (BGR, handed over bottom-up), the sound branch through
// audioconvert/audioresample into sonatap, and the pacing of the two
// callbacks against each other and the encoder.
#include "kobalt/media_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sonatap/sonatap.h>

#include "kobalt/avi_sound.h"
#include "kobalt/rgb_scaler.h"

namespace {

constexpr std::int64_t kTwoSeconds = 20000000;  // 100 ns units
constexpr std::int64_t kHoldMargin = 1000000;   // 100 ms
constexpr DWORD kHoldWaitMs = 1000;
constexpr DWORD kPollMs = 50;            // how often a blocked callback looks at Stop
constexpr DWORD kStopNowGraceMs = 2000;  // StopNow ends idle tracks itself after this
constexpr GstClockTime kPrerollTimeout = 20 * GST_SECOND;
constexpr int kMaxPictureSide = 4096;         // larger pictures are scaled down first
constexpr std::int64_t kShortSlackMs = 1000;  // a source ending this much early is short

std::atomic<CMediaSource*> g_current{nullptr};

bool endsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// An absolute path of an existing regular file, or empty.
std::string localFile(const char* path) {
  if (path == nullptr || *path == 0) return {};
  char* real = realpath(path, nullptr);
  if (real == nullptr) return {};
  std::string abs(real);
  std::free(real);
  struct stat st {};
  if (stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return abs;
}

struct Discovered {
  bool ok = false;
  int videoStream = -1, audioStream = -1;
  DWORD videoMs = 0, audioMs = 0;
  std::int64_t videoPixels = 0;  // of one picture of the video stream
};

Discovered discover(const std::string& file) {
  Discovered d;
  GError* err = nullptr;
  GstDiscoverer* disc = gst_discoverer_new(15 * GST_SECOND, &err);
  if (disc == nullptr) {
    if (err) g_error_free(err);
    return d;
  }
  gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  GstDiscovererInfo* info = uri ? gst_discoverer_discover_uri(disc, uri, &err) : nullptr;
  if (err) g_error_free(err);
  g_free(uri);
  if (info != nullptr) {
    GstDiscovererResult r = gst_discoverer_info_get_result(info);
    if (r == GST_DISCOVERER_OK || r == GST_DISCOVERER_MISSING_PLUGINS) {
      d.ok = true;
      GstClockTime dur = gst_discoverer_info_get_duration(info);
      DWORD ms = GST_CLOCK_TIME_IS_VALID(dur)
                     ? DWORD(std::min<GstClockTime>(dur / GST_MSECOND, UINT_MAX))
                     : 0;
      GList* streams = gst_discoverer_info_get_stream_list(info);
      int i = 0;
      for (GList* l = streams; l != nullptr; l = l->next) {
        auto* si = static_cast<GstDiscovererStreamInfo*>(l->data);
        if (GST_IS_DISCOVERER_VIDEO_INFO(si)) {
          // Still pictures (cover art) are not a video track.
          if (!gst_discoverer_video_info_is_image(GST_DISCOVERER_VIDEO_INFO(si)) &&
              d.videoStream < 0) {
            d.videoStream = i;
            d.videoMs = ms;
            auto* vi = GST_DISCOVERER_VIDEO_INFO(si);
            d.videoPixels = std::int64_t(gst_discoverer_video_info_get_width(vi)) *
                            gst_discoverer_video_info_get_height(vi);
          }
          ++i;
        } else if (GST_IS_DISCOVERER_AUDIO_INFO(si)) {
          if (d.audioStream < 0) {
            d.audioStream = i;
            d.audioMs = ms;
          }
          ++i;
        }
      }
      gst_discoverer_stream_info_list_free(streams);
    }
    gst_discoverer_info_unref(info);
  }
  g_object_unref(disc);
  return d;
}

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    SonatapRegisterPlugin();
  });
}

// Caps that make the Vorbis decoder take a stream that came without them:
// audio/x-vorbis with its three header packets.
GstCaps* vorbisCaps(const std::vector<std::vector<std::uint8_t>>& headers) {
  GValue array = G_VALUE_INIT;
  g_value_init(&array, GST_TYPE_ARRAY);
  for (const std::vector<std::uint8_t>& h : headers) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, h.size(), nullptr);
    gst_buffer_fill(b, 0, h.data(), h.size());
    GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_HEADER);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_BUFFER);
    gst_value_take_buffer(&v, b);
    gst_value_array_append_and_take_value(&array, &v);
  }
  GstCaps* caps = gst_caps_new_empty_simple("audio/x-vorbis");
  gst_structure_take_value(gst_caps_get_structure(caps, 0), "streamheader", &array);
  return caps;
}

// Pictures up to this size decode on the decoder's own streaming thread:
// helper threads would cost more in hand-overs than they save.
constexpr std::int64_t kThreadedDecodePixels = 720 * 576;

// decodebin made an element: a video decoder of small pictures gets no
// helper threads (the decoders' pictures are the same with any number).
void decoderMade(GstBin*, GstBin*, GstElement* e, gpointer pixels) {
  if (*static_cast<std::int64_t*>(pixels) > kThreadedDecodePixels) return;
  GstElementFactory* f = gst_element_get_factory(e);
  const gchar* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS)
                         : nullptr;
  if (klass == nullptr || std::strstr(klass, "Decoder") == nullptr ||
      std::strstr(klass, "Video") == nullptr)
    return;
  GObjectClass* k = G_OBJECT_GET_CLASS(e);
  GParamSpec* p = g_object_class_find_property(k, "max-threads");    // libav's decoders
  if (p == nullptr) p = g_object_class_find_property(k, "threads");  // libvpx's
  if (p == nullptr) return;
  if (G_PARAM_SPEC_VALUE_TYPE(p) == G_TYPE_INT)
    g_object_set(e, p->name, 1, nullptr);
  else if (G_PARAM_SPEC_VALUE_TYPE(p) == G_TYPE_UINT)
    g_object_set(e, p->name, 1u, nullptr);
}

// A sink that takes a stream as fast as it comes and drops it.
GstElement* droppingSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink) g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  return sink;
}

// Adds the elements to the bin and links them in a row; the first one, or
// null when an element is missing or a link fails.  The elements are the
// bin's or released either way: a branch that fails leaves nothing behind.
GstElement* makeBranch(GstBin* bin, const std::vector<GstElement*>& chain) {
  bool complete = !chain.empty();
  for (GstElement* e : chain) complete = complete && e != nullptr;
  if (!complete) {
    for (GstElement* e : chain)
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    return nullptr;
  }
  for (GstElement* e : chain) gst_bin_add(bin, e);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      for (GstElement* e : chain) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(bin, e);
      }
      return nullptr;
    }
  }
  for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
  return chain.front();
}

}  // namespace

// The GStreamer callbacks, with access to the source.
struct MediaSourceGlue {
  using Graph = CMediaSource::Graph;

  static HRESULT audio(BYTE* pcm, long length, WAVEFORMATEX* format, REFERENCE_TIME start,
                       REFERENCE_TIME end) {
    if (CMediaSource* s = g_current.load()) s->audioBuffer(pcm, length, format, start, end);
    return S_OK;
  }
  static GstFlowReturn newSample(GstAppSink* sink, gpointer self) {
    static_cast<CMediaSource*>(self)->videoSample(sink);
    return GST_FLOW_OK;
  }
  static void padAdded(GstElement*, GstPad* pad, gpointer graph) {
    auto* g = static_cast<Graph*>(graph);
    g->source->padAdded(*g, pad);
  }
  // Every message ends here: a sync handler that drops a message owns it, and
  // a message kept alive keeps its source element (and so its pipeline).
  static GstBusSyncReply busSync(GstBus*, GstMessage* msg, gpointer graph) {
    auto* g = static_cast<Graph*>(graph);
    CMediaSource* s = g->source;
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR: {
        // Queued before the owner hears of it, so its handler always finds it.
        {
          std::lock_guard<std::mutex> l(s->eventLock_);
          g->events.push_back(msg);
        }
        if (s->notify_) PostMessage(s->owner_, WM_GRAPHNOTIFY, 0, g->instance);
        return GST_BUS_DROP;
      }
      case GST_MESSAGE_WARNING:
        s->keepDemuxerWarning(msg);
        break;
      default:
        break;
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }
  static GstPadProbeReturn videoAhead(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    return GstPadProbeReturn(
        static_cast<CMediaSource*>(self)->videoAhead(pad, GST_PAD_PROBE_INFO_BUFFER(info)));
  }
  static GstPadProbeReturn videoEos(GstPad*, GstPadProbeInfo* info, gpointer self) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
      static_cast<CMediaSource*>(self)->trackEos(true);
    return GST_PAD_PROBE_OK;
  }
  // The AVI demuxer times ffmpeg's Vorbis packets from a stream header that
  // does not describe them (a few milliseconds each); without those times the
  // decoder times its sound by the samples it has made.
  static GstPadProbeReturn untimed(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(b) = GST_BUFFER_DTS(b) = GST_BUFFER_DURATION(b) = GST_CLOCK_TIME_NONE;
    GST_PAD_PROBE_INFO_DATA(info) = b;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn audioEos(GstPad*, GstPadProbeInfo* info, gpointer self) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
      static_cast<CMediaSource*>(self)->trackEos(false);
    return GST_PAD_PROBE_OK;
  }
};

CMediaSource::CMediaSource(HWND owner, IConvertJob* job) : owner_(owner), job_(job) {
  ensureGst();
  for (Graph& g : graphs_) g.source = this;
}

CMediaSource::~CMediaSource() {
  Stop();
  for (Graph& g : graphs_) {
    if (g.pipeline != nullptr) {
      gst_object_unref(g.pipeline);
      g.pipeline = nullptr;
    }
    for (GstMessage* m : g.events) gst_message_unref(m);
    g.events.clear();
  }
  CMediaSource* me = this;
  g_current.compare_exchange_strong(me, nullptr);
}

HRESULT CMediaSource::GetDuration(const char* file, int* videoStream, DWORD* videoMs,
                                  int* audioStream, DWORD* audioMs) {
  ensureGst();
  *videoStream = *audioStream = -1;
  *videoMs = *audioMs = 0;
  std::string path = localFile(file);
  if (path.empty()) return E_FAIL;
  Discovered d = discover(path);
  if (!d.ok) return E_FAIL;
  *videoStream = d.videoStream;
  *videoMs = d.videoMs;
  *audioStream = d.audioStream;
  *audioMs = d.audioMs;
  return S_OK;
}

HRESULT CMediaSource::Open(const char* videoPath, const char* audioPath, int width, int height,
                           int pcmTypeMask, int* videoFound, int* audioFound, DWORD* videoLimitMs,
                           DWORD* audioLimitMs) {
  *videoFound = *audioFound = 0;
  if (graphs_[0].pipeline != nullptr || graphs_[1].pipeline != nullptr || width <= 0 || height <= 0)
    return E_FAIL;
  const std::string v = videoPath ? videoPath : "", a = audioPath ? audioPath : "";
  const std::string videoFile = localFile(v.c_str()), audioFile = localFile(a.c_str());
  width_ = width;
  height_ = height;
  pcmTypeMask_ = pcmTypeMask;
  cause_ = 0;

  HRESULT hr = S_OK;
  if (v == a || (!videoFile.empty() && videoFile == audioFile) || (!v.empty() && a.empty())) {
    if (videoFile.empty()) return E_FAIL;
    layout_ = GraphBoth;
    hr = buildGraphBoth(videoFile, videoLimitMs, audioLimitMs, videoFound, audioFound);
  } else {
    // Separate pipelines: pictures from one file, sound from the other.
    layout_ = 0;
    videoLimit_ = 0;
    audioLimit_ = 0;
    if (!v.empty()) {
      layout_ = GraphVideo;
      hr = videoFile.empty() ? E_FAIL : buildGraphVideo(videoFile, videoLimitMs, videoFound);
      if (hr != S_OK) {
        videoEnded_ = true;
        return hr;
      }
    }
    if (!a.empty()) {
      layout_ |= GraphAudio;
      hr = audioFile.empty() ? E_FAIL : buildGraphAudio(audioFile, audioLimitMs, audioFound);
      if (hr != S_OK) {
        audioEnded_ = true;
        return hr;
      }
    }
    *videoLimitMs = videoLimit_;
    *audioLimitMs = audioLimit_;
  }
  if (hr == S_OK) notify_ = true;
  return hr;
}

// filesrc ! decodebin over the file, prerolled: decodebin exposes its streams
// and every branch gets its format.
HRESULT CMediaSource::preroll(Graph& g, const std::string& file) {
  CMediaSource* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this) && expected != this) return E_FAIL;

  g.pipeline = gst_pipeline_new(g.instance == GraphAudio ? "kobalt-sound" : "kobalt-source");
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  g.decoder = gst_element_factory_make("decodebin", nullptr);
  if (g.pipeline == nullptr || src == nullptr || g.decoder == nullptr) {
    // A missing plug-in: nothing of the pipeline stays.
    for (GstElement* e : {g.pipeline, src, g.decoder})
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    g.pipeline = g.decoder = nullptr;
    return E_FAIL;
  }
  g_object_set(src, "location", file.c_str(), nullptr);
  if (!g.vorbisHeaders.empty()) {
    // The AVI demuxer hands ffmpeg's Vorbis over as a stream it does not
    // know; decodebin gives it to us as it is, and the sound branch makes it
    // Vorbis again.
    GstCaps* stop = nullptr;
    g_object_get(g.decoder, "caps", &stop, nullptr);
    if (stop != nullptr) {
      stop = gst_caps_make_writable(stop);
      gst_caps_append(stop, gst_caps_new_simple("audio/x-avi-unknown", "codec_id", G_TYPE_INT,
                                                int(kAviVorbisTag), nullptr));
      g_object_set(g.decoder, "caps", stop, nullptr);
      gst_caps_unref(stop);
    }
  }
  gst_bin_add_many(GST_BIN(g.pipeline), src, g.decoder, nullptr);
  if (!gst_element_link(src, g.decoder)) return E_FAIL;
  g_signal_connect(g.decoder, "pad-added", G_CALLBACK(MediaSourceGlue::padAdded), &g);
  g_signal_connect(g.pipeline, "deep-element-added", G_CALLBACK(decoderMade), &g.videoPixels);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(g.pipeline));
  gst_bus_set_sync_handler(bus, MediaSourceGlue::busSync, &g, nullptr);
  gst_object_unref(bus);

  GstStateChangeReturn r = gst_element_set_state(g.pipeline, GST_STATE_PAUSED);
  if (r != GST_STATE_CHANGE_FAILURE)
    r = gst_element_get_state(g.pipeline, nullptr, nullptr, kPrerollTimeout);
  if (r == GST_STATE_CHANGE_FAILURE || r == GST_STATE_CHANGE_ASYNC) {
    gst_element_set_state(g.pipeline, GST_STATE_NULL);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CMediaSource::buildGraphBoth(const std::string& file, DWORD* videoLimitMs,
                                     DWORD* audioLimitMs, int* videoFound, int* audioFound) {
  Discovered d = discover(file);
  if (!d.ok) return E_FAIL;
  if (d.videoStream < 0 && d.audioStream < 0) return E_FAIL;
  windowsMedia_ = endsWithNoCase(file, ".asf") || endsWithNoCase(file, ".wma") ||
                  endsWithNoCase(file, ".wmv");

  Graph& g = graphs_[0];
  g.instance = GraphBoth;
  g.videoPixels = d.videoPixels;
  g.wantVideo = g.tapVideo = d.videoStream >= 0;
  g.wantAudio = g.tapAudio = d.audioStream >= 0;
  if (g.wantAudio) g.vorbisHeaders = ReadAviSound(file).vorbisHeaders;
  frameBuffer_.assign(size_t(width_) * size_t(height_ + 1) * 3, 0);
  if (preroll(g, file) != S_OK) return E_FAIL;
  {
    std::lock_guard<std::mutex> l(branchLock_);
    videoConnected_ = g.videoLinked;
    audioConnected_ = g.audioLinked;
  }
  if (!videoConnected_ && !audioConnected_) {
    gst_element_set_state(g.pipeline, GST_STATE_NULL);
    return E_FAIL;
  }

  // A length the detector did not know cuts nothing.
  DWORD reqV = *videoLimitMs, reqA = *audioLimitMs;
  int cause = 0;
  if (videoConnected_) {
    DWORD len = d.videoMs ? d.videoMs : reqV;
    videoLimit_ = std::min(reqV, len);
    if (reqV < len) cause = 1;
    *videoFound = 1;
  } else {
    videoLimit_ = 0;
  }
  if (audioConnected_) {
    DWORD len = d.audioMs ? d.audioMs : reqA;
    audioLimit_ = std::min(reqA, len);
    if (reqA < len) cause = 1;
    *audioFound = 1;
  } else {
    audioLimit_ = 0;
    // A sound stream that could not be connected (no decoder, no sound
    // grabber) is still reported, with no length: the movie will be silent
    // and the job says so.
    if (d.audioStream >= 0) *audioFound = 1;
  }
  *videoLimitMs = videoLimit_;
  *audioLimitMs = audioLimit_;
  cause_ = cause;
  return S_OK;
}

// The pictures of `file` go to the job; a sound stream in it is decoded and
// dropped.
HRESULT CMediaSource::buildGraphVideo(const std::string& file, DWORD* videoLimitMs,
                                      int* videoFound) {
  Discovered d = discover(file);
  if (!d.ok || d.videoStream < 0) return E_FAIL;
  windowsMedia_ |= endsWithNoCase(file, ".asf") || endsWithNoCase(file, ".wma") ||
                   endsWithNoCase(file, ".wmv");

  Graph& g = graphs_[0];
  g.instance = GraphVideo;
  g.videoPixels = d.videoPixels;
  g.wantVideo = g.tapVideo = true;
  g.wantAudio = d.audioStream >= 0;
  g.tapAudio = false;
  frameBuffer_.assign(size_t(width_) * size_t(height_ + 1) * 3, 0);
  if (preroll(g, file) != S_OK) return E_FAIL;
  {
    std::lock_guard<std::mutex> l(branchLock_);
    videoConnected_ = g.videoLinked;
  }
  if (!videoConnected_) {
    gst_element_set_state(g.pipeline, GST_STATE_NULL);
    return E_FAIL;
  }
  const DWORD req = *videoLimitMs;
  const DWORD len = d.videoMs ? d.videoMs : req;
  videoLimit_ = std::min(req, len);
  if (req < len) cause_ = 1;
  *videoFound = 1;
  *videoLimitMs = videoLimit_;
  return S_OK;
}

// The sound of `file` goes to the job; a video stream in it is decoded and
// dropped.  The sound's length is the pipeline's own; when the pipeline
// cannot tell it, only the requested limit applies.
HRESULT CMediaSource::buildGraphAudio(const std::string& file, DWORD* audioLimitMs,
                                      int* audioFound) {
  Discovered d = discover(file);
  if (!d.ok || d.audioStream < 0) return E_FAIL;
  windowsMedia_ |= endsWithNoCase(file, ".asf") || endsWithNoCase(file, ".wma") ||
                   endsWithNoCase(file, ".wmv");

  Graph& g = graphs_[1];
  g.instance = GraphAudio;
  g.videoPixels = d.videoPixels;
  g.wantAudio = g.tapAudio = true;
  g.wantVideo = d.videoStream >= 0;
  g.vorbisHeaders = ReadAviSound(file).vorbisHeaders;
  g.tapVideo = false;
  if (preroll(g, file) != S_OK) return E_FAIL;
  {
    std::lock_guard<std::mutex> l(branchLock_);
    audioConnected_ = g.audioLinked;
  }
  if (!audioConnected_) {
    gst_element_set_state(g.pipeline, GST_STATE_NULL);
    return E_FAIL;
  }
  const DWORD req = *audioLimitMs;
  gint64 dur = 0;
  DWORD len = req;
  if (gst_element_query_duration(g.pipeline, GST_FORMAT_TIME, &dur) && dur > 0)
    len = DWORD(std::min<gint64>(dur / GST_MSECOND, UINT_MAX));
  audioLimit_ = std::min(req, len);
  // Either track cut at the limit makes the cause, whichever pipeline was built last.
  if (req < len) cause_ = 1;
  *audioFound = 1;
  *audioLimitMs = audioLimit_;
  return S_OK;
}

// Links each stream decodebin exposes: the first video and the first sound
// stream to their grabbers (or, when the job does not take that stream from
// this pipeline, to sinks that only consume it), anything else to a sink that
// drops it.
void CMediaSource::padAdded(Graph& g, GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* format = gst_caps_get_structure(caps, 0);
  std::string name = gst_structure_get_name(format);
  // ffmpeg's Vorbis inside AVI, exposed undecoded (see preroll).
  int codecId = 0;
  const bool aviVorbis = name == "audio/x-avi-unknown" && !g.vorbisHeaders.empty() &&
                         gst_structure_get_int(format, "codec_id", &codecId) &&
                         codecId == kAviVorbisTag;
  gst_caps_unref(caps);
  GstBin* bin = GST_BIN(g.pipeline);

  std::lock_guard<std::mutex> l(branchLock_);
  GstElement* first = nullptr;
  if (name.rfind("video/", 0) == 0 && g.wantVideo && !g.videoLinked && g.tapVideo) {
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // YUV pictures come as they are and are turned into RGB here (see
    // videoSample); RGB ones as BGR.
    const std::string formats = "video/x-raw, format=(string){ I420, BGR }, width=(int)[1, " +
                                std::to_string(kMaxPictureSide) + "], height=(int)[1, " +
                                std::to_string(kMaxPictureSide) + "]";
    GstCaps* want = gst_caps_from_string(formats.c_str());
    if (filter) g_object_set(filter, "caps", want, nullptr);
    if (sink) {
      g_object_set(sink, "caps", want, "sync", FALSE, "emit-signals", FALSE, "max-buffers", 2u,
                   "enable-last-sample", FALSE, nullptr);
      GstAppSinkCallbacks cbs{};
      cbs.new_sample = MediaSourceGlue::newSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, this, nullptr);
      GstPad* sp = gst_element_get_static_pad(sink, "sink");
      gst_pad_add_probe(sp, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, MediaSourceGlue::videoEos, this,
                        nullptr);
      gst_object_unref(sp);
    }
    gst_caps_unref(want);
    // Some demuxers give a pixel aspect ratio the converters refuse (an AVI
    // with top-down RGB rows says -1/1); the pictures are used pixel for
    // pixel anyway, so the ratio is set square before anything looks at it.
    std::vector<GstElement*> chain{gst_element_factory_make("queue", nullptr)};
    if (GstElement* square = gst_element_factory_make("capssetter", nullptr)) {
      GstCaps* par = gst_caps_new_simple("video/x-raw", "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                                         1, nullptr);
      g_object_set(square, "caps", par, "join", TRUE, "replace", FALSE, nullptr);
      gst_caps_unref(par);
      chain.push_back(square);
    }
    chain.insert(chain.end(), {gst_element_factory_make("videoconvert", nullptr), scale, filter,
                               gst_element_factory_make("videoconvert", nullptr), sink});
    first = makeBranch(bin, chain);
    g.videoLinked = first != nullptr;
    if (first != nullptr) {
      // Pictures the job will not take go no further than the queue.
      GstPad* qp = gst_element_get_static_pad(first, "src");
      gst_pad_add_probe(qp, GST_PAD_PROBE_TYPE_BUFFER, MediaSourceGlue::videoAhead, this, nullptr);
      gst_object_unref(qp);
    }
  } else if (name.rfind("video/", 0) == 0 && g.wantVideo && !g.videoLinked) {
    first = makeBranch(bin, {gst_element_factory_make("queue", nullptr), droppingSink()});
    g.videoLinked = first != nullptr;
  } else if ((name.rfind("audio/x-raw", 0) == 0 || aviVorbis) && g.wantAudio && !g.audioLinked) {
    // Without a callback the element only consumes the sound.
    GstElement* tap = gst_element_factory_make(SONATAP_FACTORY, nullptr);
    if (tap) {
      if (g.tapAudio) {
        ISonatapCB::Query(tap).SetCallBackFunc(MediaSourceGlue::audio, pcmTypeMask_);
        GstPad* sp = gst_element_get_static_pad(tap, "sink");
        gst_pad_add_probe(sp, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, MediaSourceGlue::audioEos, this,
                          nullptr);
        gst_object_unref(sp);
      }
      g_object_set(tap, "sync", FALSE, nullptr);
    }
    // The grabber times the sound by the bytes it has passed on, so a sound
    // stream that starts late or has gaps is filled with silence first
    // (audiorate), or it would play early against the pictures.
    std::vector<GstElement*> chain{gst_element_factory_make("queue", nullptr)};
    if (aviVorbis) {
      GstElement* setter = gst_element_factory_make("capssetter", nullptr);
      if (setter) {
        GstCaps* vorbis = vorbisCaps(g.vorbisHeaders);
        g_object_set(setter, "caps", vorbis, "join", FALSE, "replace", TRUE, nullptr);
        gst_caps_unref(vorbis);
      }
      GstElement* decode = gst_element_factory_make("vorbisdec", nullptr);
      if (decode) {
        GstPad* dp = gst_element_get_static_pad(decode, "sink");
        gst_pad_add_probe(dp, GST_PAD_PROBE_TYPE_BUFFER, MediaSourceGlue::untimed, nullptr,
                          nullptr);
        gst_object_unref(dp);
      }
      chain.insert(chain.end(), {setter, decode});
    }
    chain.insert(chain.end(), {gst_element_factory_make("audioconvert", nullptr),
                               gst_element_factory_make("audioresample", nullptr)});
    if (g.tapAudio) chain.push_back(gst_element_factory_make("audiorate", nullptr));
    chain.push_back(tap);
    first = makeBranch(bin, chain);
    g.audioLinked = first != nullptr;
  } else {
    first = makeBranch(bin, {droppingSink()});
  }
  // Without a Vorbis decoder the sound is dropped (and the job says so).
  if (first == nullptr && aviVorbis) first = makeBranch(bin, {droppingSink()});
  if (first == nullptr) return;
  GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
  if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK) {
    if (name.rfind("video/", 0) == 0) g.videoLinked = false;
    if (name.rfind("audio/", 0) == 0) g.audioLinked = false;
  }
  gst_object_unref(sinkPad);
}

HRESULT CMediaSource::runGraph(Graph& g) {
  if (gst_element_set_state(g.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return E_FAIL;
  g.state = 2;
  return S_OK;
}

HRESULT CMediaSource::Run(int videoOff, int audioOff) {
  if (graphs_[0].pipeline == nullptr && graphs_[1].pipeline == nullptr) return E_FAIL;
  videoOff_ = videoOff != 0;
  audioOff_ = audioOff != 0;
  videoTime_ = 0;
  audioTime_ = 0;
  prevVideoStart_ = 0;
  // The sinks do not wait for a clock, so each pipeline runs as fast as the
  // callbacks take it and its times need no scaling.
  videoRate_ = 1;
  audioRate_ = 1;
  running_ = true;
  if (layout_ == GraphBoth) return runGraph(graphs_[0]);

  // A pipeline that does not run ends its track, so that the other one never
  // waits for it.
  HRESULT hr = S_OK;
  if ((layout_ & GraphVideo) && videoConnected_ && runGraph(graphs_[0]) != S_OK) {
    hr = E_FAIL;
    endVideo();
  }
  if ((layout_ & GraphAudio) && audioConnected_ && runGraph(graphs_[1]) != S_OK) {
    hr = E_FAIL;
    endAudio();
  }
  return hr;
}

void CMediaSource::Stop() {
  stopping_ = true;
  running_ = false;
  frameEvent_.set();
  videoEvent_.set();
  audioEvent_.set();
  watchQuit_.set();
  if (watch_) {
    watch_->join();
    watch_.reset();
  }
  for (Graph& g : graphs_) {
    if (g.pipeline != nullptr) {
      g.state = 0;
      gst_element_set_state(g.pipeline, GST_STATE_NULL);
    }
  }
  notify_ = false;
  frameBuffer_.clear();
  frameBuffer_.shrink_to_fit();
}

// Each track ends once; the job hears only of the tracks it was given.  A
// video cut at its limit (or stopped) ends there; one that the source ended
// ends after the display of its last picture.
void CMediaSource::endVideo(bool atSourceEnd) {
  videoEvent_.set();
  if (!videoEnded_.exchange(true) && videoConnected_)
    job_->TrackEnded(1, atSourceEnd ? reachedMs() : videoLimit_.load());
  videoEvent_.set();
}

// The end of the last picture the source gave, in milliseconds, no later than
// the video limit.
DWORD CMediaSource::reachedMs() const {
  const std::int64_t ms = videoReach_.load() / 10000;
  return DWORD(std::min<std::int64_t>(ms, videoLimit_.load()));
}

void CMediaSource::endAudio() {
  audioEvent_.set();
  if (!audioEnded_.exchange(true) && audioConnected_) job_->TrackEnded(0, 0);
  audioEvent_.set();
}

// The one pipeline tells of its limit once; separate pipelines each time a
// track ends at its limit after the other.
void CMediaSource::postLimit() {
  if (layout_ != GraphBoth || !limitPosted_.exchange(true))
    PostMessage(owner_, WM_CONV_LIMIT, 0, cause_);
}

// A stream reached its end: its track ends there, and the other stream no
// longer waits for it.
void CMediaSource::trackEos(bool video) {
  if (video)
    endVideo(true);
  else
    endAudio();
}

CMediaSource::Graph* CMediaSource::graphOf(LPARAM instance) {
  Graph* g = nullptr;
  if (layout_ == GraphBoth && instance == GraphBoth) g = &graphs_[0];
  if (layout_ != GraphBoth && (layout_ & GraphVideo) && instance == GraphVideo) g = &graphs_[0];
  if (layout_ != GraphBoth && (layout_ & GraphAudio) && instance == GraphAudio) g = &graphs_[1];
  return g != nullptr && g->pipeline != nullptr ? g : nullptr;
}

int CMediaSource::HandleGraphEvent(LPARAM instance) {
  Graph* g = graphOf(instance);
  if (g == nullptr) return 0;
  bool ended = false;
  while (!ended) {
    GstMessage* msg = nullptr;
    {
      std::lock_guard<std::mutex> l(eventLock_);
      if (g->events.empty()) break;
      msg = g->events.front();
      g->events.pop_front();
    }
    ended = busMessage(msg) != 0;
    gst_message_unref(msg);
  }
  if (!ended) return 0;
  if (instance == GraphBoth) {
    endVideo(true);
    endAudio();
    return 1;
  }
  // One pipeline ended its own track; the conversion ends with the last one.
  if (instance == GraphVideo)
    endVideo(true);
  else
    endAudio();
  return ((layout_ & GraphVideo) == 0 || videoEnded_) &&
                 ((layout_ & GraphAudio) == 0 || audioEnded_)
             ? 1
             : 0;
}

// 1 for the end of a pipeline's streams or an error (whose text is kept).
int CMediaSource::busMessage(GstMessage* msg) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    {
      std::lock_guard<std::mutex> l(errorLock_);
      errorText_ = err ? err->message : "decoding failed";
    }
    if (err) g_error_free(err);
    g_free(dbg);
    return 1;
  }
  return GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS ? 1 : 0;
}

std::string CMediaSource::ErrorText() const {
  std::lock_guard<std::mutex> l(errorLock_);
  return errorText_;
}

std::string CMediaSource::WarningText() const {
  std::lock_guard<std::mutex> l(errorLock_);
  return warningText_;
}

// A warning from a demuxer means it skipped or could not read part of the file.
void CMediaSource::keepDemuxerWarning(GstMessage* msg) {
  GstElement* from = GST_IS_ELEMENT(GST_MESSAGE_SRC(msg)) ? GST_ELEMENT(GST_MESSAGE_SRC(msg))
                                                          : nullptr;
  GstElementFactory* f = from ? gst_element_get_factory(from) : nullptr;
  const gchar* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS)
                         : nullptr;
  if (klass == nullptr || std::strstr(klass, "Demux") == nullptr) return;
  GError* err = nullptr;
  gchar* dbg = nullptr;
  gst_message_parse_warning(msg, &err, &dbg);
  {
    std::lock_guard<std::mutex> l(errorLock_);
    if (warningText_.empty()) warningText_ = err && err->message ? err->message : "damaged file";
  }
  if (err) g_error_free(err);
  g_free(dbg);
}

bool CMediaSource::Shortened() const {
  if (cause_ == 2) return false;  // stopped by the user
  if (!ErrorText().empty() || !WarningText().empty()) return true;
  // What the tracks reached against what the source announced (the longer
  // track counts: the tracks of one file may differ in length).  A picture
  // reaches to its end, or one picture distance on when it has no length.
  const DWORD announced = std::max(videoConnected_ ? videoLimit_.load() : 0u,
                                   audioConnected_ ? audioLimit_.load() : 0u);
  const std::int64_t reach =
      std::max(videoConnected_ ? videoReach_.load() : 0, audioConnected_ ? audioTime_.load() : 0);
  const std::int64_t slack = std::max<std::int64_t>(kShortSlackMs, announced / 10);
  return reach / 10000 + slack < std::int64_t(announced);
}

void CMediaSource::StopNow() {
  cause_ = 2;
  auto toMs = [](std::int64_t t) { return DWORD(std::min<std::int64_t>(t / 10000, UINT_MAX)); };
  if (layout_ == GraphBoth) {
    const DWORD ms = toMs(std::max(videoTime_.load(), audioTime_.load()));
    videoLimit_ = ms;
    audioLimit_ = ms;
  } else {
    // Each pipeline's track ends where it stands.
    if (layout_ & GraphVideo) videoLimit_ = toMs(videoTime_);
    if (layout_ & GraphAudio) audioLimit_ = toMs(audioTime_);
  }
  // The callbacks end the tracks at their next sample; a stream that sends
  // nothing more is ended here after a short grace.
  if (!watch_ && !stopping_) {
    watchQuit_.reset();
    watch_ = std::make_unique<vy::Thread>([this] { stopWatch(); });
    watch_->Resume();
  }
}

void CMediaSource::stopWatch() {
  if (watchQuit_.wait(kStopNowGraceMs) == WAIT_OBJECT_0) return;
  bool posted = false;
  if (videoConnected_ && !videoEnded_) {
    endVideo();
    posted = true;
  }
  if (audioConnected_ && !audioEnded_) {
    endAudio();
    posted = true;
  }
  if (posted) postLimit();
}

void CMediaSource::SetNextDue(DWORD ms) {
  nextDue_ = std::int64_t(ms) * 10000;
  frameEvent_.set();
}

// ---- video ----------------------------------------------------------------

namespace {

// Media time of a picture (its running time in the segment) and its end, in
// 100 ns units.
void pictureTimes(GstBuffer* buf, const GstSegment* seg, REFERENCE_TIME* start,
                  REFERENCE_TIME* end) {
  GstClockTime pts = GST_BUFFER_PTS(buf);
  GstClockTime run = GST_CLOCK_TIME_IS_VALID(pts) && seg
                         ? gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts)
                         : GST_CLOCK_TIME_NONE;
  *start = GST_CLOCK_TIME_IS_VALID(run) ? REFERENCE_TIME(run / 100) : 0;
  *end = *start;
  if (GST_BUFFER_DURATION_IS_VALID(buf)) *end += REFERENCE_TIME(GST_BUFFER_DURATION(buf) / 100);
}

}  // namespace

int CMediaSource::videoAhead(GstPad* pad, GstBuffer* buffer) {
  // Before Run only the picture that prerolls the pipeline comes by; the
  // sample callback decides about it once the pipeline plays.
  if (!running_) return GST_PAD_PROBE_OK;
  GstEvent* segment = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  const GstSegment* seg = nullptr;
  if (segment) gst_event_parse_segment(segment, &seg);
  REFERENCE_TIME start = 0, end = 0;
  pictureTimes(buffer, seg, &start, &end);
  if (segment) gst_event_unref(segment);
  bool zeroLimit = false;
  const Arrival a = videoArrives(&start, &end, &zeroLimit);
  if (a == Arrival::HandOver) {
    admitted_ = {true, zeroLimit, start, end};
    return GST_PAD_PROBE_OK;
  }
  if (a == Arrival::Passes) videoPaced(start, zeroLimit);
  return GST_PAD_PROBE_DROP;
}

void CMediaSource::videoSample(GstAppSink* sink) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  const Admitted admitted = admitted_;
  admitted_.valid = false;
  if (sample == nullptr) return;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  GstVideoFrame frame;
  if (buf && caps && gst_video_info_from_caps(&info, caps) &&
      gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) {
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    REFERENCE_TIME start = admitted.start, end = admitted.end;
    bool zeroLimit = admitted.zeroLimit;
    Arrival a = Arrival::HandOver;
    if (!admitted.valid) {
      pictureTimes(buf, gst_sample_get_segment(sample), &start, &end);
      a = videoArrives(&start, &end, &zeroLimit);
    }
    if (a == Arrival::HandOver) {
      // The pictures come top-down: a negative height says so.
      SourcePicture pic;
      VIDEOINFOHEADER& vih = pic.format;
      vih.rcSource = {0, 0, w, h};
      vih.rcTarget = vih.rcSource;
      if (GST_VIDEO_INFO_FPS_N(&info) > 0)
        vih.AvgTimePerFrame =
            REFERENCE_TIME(10000000ll * GST_VIDEO_INFO_FPS_D(&info) / GST_VIDEO_INFO_FPS_N(&info));
      vih.bmiHeader.biWidth = w;
      vih.bmiHeader.biHeight = -h;
      vih.bmiHeader.biSizeImage = DWORD(Rgb24Stride(w) * h);
      pic.yuv = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420;
      for (int i = 0; i < (pic.yuv ? 3 : 1); ++i) {
        pic.planes[i] = static_cast<const BYTE*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
        pic.strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
      }
      videoHandOver(pic, start, end, zeroLimit);
    }
    if (a != Arrival::Ends) videoPaced(start, zeroLimit);
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
}

// The same steps for one pipeline and for separate ones, which differ in
// this: a video limit of 0 hands over the first picture and ends the video at
// once; the limit message has no once-only mark; and a stream that is ahead
// waits for the other without a time limit (the other pipeline always goes
// on), released only once the other stream has passed it.
CMediaSource::Arrival CMediaSource::videoArrives(REFERENCE_TIME* startp, REFERENCE_TIME* endp,
                                                 bool* zeroLimitp) {
  REFERENCE_TIME& start = *startp;
  REFERENCE_TIME& end = *endp;
  start = std::max<REFERENCE_TIME>(start, 0) * videoRate_;
  end = std::max<REFERENCE_TIME>(end, 0) * videoRate_;
  if (videoEnded_ || stopping_) return Arrival::Ends;
  const bool one = layout_ == GraphBoth;
  videoTime_ = start;
  const REFERENCE_TIME reach = start + (end > start ? end - start : start - prevVideoStart_);
  if (reach > videoReach_) videoReach_ = reach;

  const DWORD limit = videoLimit_;
  const bool zeroLimit = !one && limit == 0;
  *zeroLimitp = zeroLimit;
  if (!zeroLimit && start / 10000 >= std::int64_t(limit)) {
    endVideo();
    if (audioEnded_ || !audioConnected_) postLimit();
    return Arrival::Ends;
  }
  return (start >= nextDue_ || zeroLimit) && !videoOff_ ? Arrival::HandOver : Arrival::Passes;
}

// The picture in the frame buffer at the encoding size, to the job, which
// gets a copy of the format, never the grabber's own.
void CMediaSource::videoHandOver(const SourcePicture& pic, REFERENCE_TIME start, REFERENCE_TIME end,
                                 bool zeroLimit) {
  if (videoEnded_ || stopping_) return;
  const REFERENCE_TIME gap = start - prevVideoStart_;
  VIDEOINFOHEADER vih = pic.format;
  const int w = vih.bmiHeader.biWidth;
  const bool flip = vih.bmiHeader.biHeight < 0;
  const int h = flip ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight;
  BYTE* out = frameBuffer_.data();
  const int outStride = Rgb24Stride(width_);
  if (pic.yuv) {
    if (w == width_ && h == height_)
      I420ToRgb24(flip ? out + std::ptrdiff_t(h - 1) * outStride : out,
                  flip ? -outStride : outStride, pic.planes[0], pic.strides[0], pic.planes[1],
                  pic.strides[1], pic.planes[2], pic.strides[2], w, h);
    else
      ScaleI420ToRgb24(out, width_, height_, pic.planes[0], pic.strides[0], pic.planes[1],
                       pic.strides[1], pic.planes[2], pic.strides[2], w, h, flip);
  } else {
    const BYTE* rows = pic.planes[0];
    const int stride = pic.strides[0];
    if (w == width_ && h == height_ && stride == outStride) {
      CopyRgb24Rows(out, rows, outStride, h, flip);
    } else if (w == width_ && h == height_) {
      for (int y = 0; y < h; ++y)
        std::memcpy(out + std::ptrdiff_t(y) * outStride,
                    rows + std::ptrdiff_t(flip ? h - 1 - y : y) * stride, size_t(w) * 3);
    } else {
      ScaleRgb24(w, h, flip ? -stride : stride, flip ? rows + std::ptrdiff_t(h - 1) * stride : rows,
                 width_, height_, outStride, out);
    }
  }
  vih.bmiHeader.biWidth = width_;
  vih.bmiHeader.biHeight = height_;
  vih.bmiHeader.biSizeImage = DWORD(outStride * height_);
  const int accepted = job_->FeedVideoFrame(out, &vih, start, end, gap);

  const std::int64_t at = audioTime_;
  const std::int64_t pos =
      (audioConnected_ && !audioEnded_ && videoTime_ >= at) ? at : videoTime_.load();
  PostMessage(owner_, WM_CONV_PROGRESS, WPARAM(pos / 10000), 0);
  // One picture at a time through the encoder: wait until the job has drained it.
  if (accepted == 1 && !zeroLimit)
    while (!stopping_ && frameEvent_.wait(kPollMs) != WAIT_OBJECT_0) {
    }
}

void CMediaSource::videoPaced(REFERENCE_TIME start, bool zeroLimit) {
  if (zeroLimit) {
    endVideo();
    return;
  }
  const bool one = layout_ == GraphBoth;
  prevVideoStart_ = start;

  // Release the sound if it waits for us; hold back while the sound is behind.
  if (one) {
    if (audioTime_ < start || (start + kTwoSeconds) / 10000 >= std::int64_t(videoLimit_))
      videoEvent_.set();
  } else if (audioTime_ < start && !audioEnded_) {
    videoEvent_.set();
  }
  if (start >= audioTime_ + kHoldMargin &&
      (start + kTwoSeconds) / 10000 < std::int64_t(videoLimit_) && audioConnected_) {
    const DWORD most = one ? kHoldWaitMs : INFINITE;
    for (DWORD waited = 0; (most == INFINITE || waited < most) && !stopping_ && !audioEnded_;
         waited += kPollMs)
      if (audioEvent_.wait(kPollMs) == WAIT_OBJECT_0) break;
  }
}

// ---- sound ----------------------------------------------------------------

void CMediaSource::audioBuffer(BYTE* pcm, long length, const WAVEFORMATEX* format,
                               REFERENCE_TIME start, REFERENCE_TIME end) {
  (void)end;
  if (audioEnded_ || stopping_) return;
  const bool one = layout_ == GraphBoth;
  start = std::max<REFERENCE_TIME>(start, 0);

  const DWORD limit = audioLimit_;
  if (start / 10000 >= std::int64_t(limit)) {
    audioTime_ = std::int64_t(limit) * 10000;
    endAudio();
    if (videoEnded_ || !videoConnected_) postLimit();
    return;
  }
  const std::int64_t rate = format ? std::int64_t(format->nAvgBytesPerSec) : 0;
  if (rate <= 0) return;  // no format, no time: nothing to deliver
  // Cut the buffer so that the sound ends exactly at the limit.
  const std::int64_t room = (std::int64_t(limit) * 10000 - start) * rate / 10000000;
  long len = long(std::min<std::int64_t>(length, room));
  if (format->nBlockAlign > 1) len -= len % format->nBlockAlign;
  audioTime_ = start + std::int64_t(len) * 10000000 / rate;

  const std::int64_t vt = videoTime_;
  const std::int64_t pos =
      (videoConnected_ && !videoEnded_ && vt <= audioTime_) ? vt : audioTime_.load();
  PostMessage(owner_, WM_CONV_PROGRESS, WPARAM(pos / 10000), 0);
  if (!audioOff_) job_->PutAudio(pcm, len);

  // Release the video if it waits for us; hold back while the video is behind.
  if (one) {
    if (videoTime_ < start || (start + kTwoSeconds) / 10000 >= std::int64_t(audioLimit_))
      audioEvent_.set();
  } else if (videoTime_ < start && !videoEnded_) {
    audioEvent_.set();
  }
  if (start >= videoTime_ + kHoldMargin &&
      (start + kTwoSeconds) / 10000 < std::int64_t(audioLimit_) && videoConnected_) {
    const DWORD most = one ? kHoldWaitMs : INFINITE;
    for (DWORD waited = 0; (most == INFINITE || waited < most) && !stopping_ && !videoEnded_;
         waited += kPollMs)
      if (videoEvent_.wait(kPollMs) == WAIT_OBJECT_0) break;
  }
}
