/*
 * Converts a movie file to an AVI with GStreamer, first by copying the encoded streams unchanged
 * and, if that does not work out, by re-encoding them to JPEG pictures and 16-bit PCM sound.
 * Convert drives up to two calls of run. Each call probes the source with discover, builds a fresh
 * pipeline around avimux and polls its bus until end of stream, an error or a cancel. The demuxer
 * exposes its pads only while running, so onPadAdded builds the branch for each stream at that
 * moment. It shares the Pipeline struct with run and reports trouble there through the failed and
 * linked flags.
 */
#include "kobalt/movie_import.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "kobalt/texts.h"
#include "platform/msgbox.h"

namespace kobalt {

// Must come before any other GStreamer call. Threads that arrive together wait until the one
// initialisation has finished.
void ensureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

const char* const kMsgCannotOpen =
    "QuickTimeファイルを処理できません。\n変換に必要なQuickTimeプラグインがインストールされていません。";
const char* const kMsgCannotExport =
    "QuickTimeファイルを処理できません。\n変換できないファイル形式か、変換に必要なQuickTimeプラグインが"
    "インストールされていません。";

struct StreamInfo {
  GstCaps* caps = nullptr;  // owned
  int fpsN = 0, fpsD = 1;
};

// Result of discover. The destructor drops the caps on every return path of run; hand it around by
// reference, since a copy would unref the same caps twice.
struct Streams {
  StreamInfo video, audio;
  bool haveVideo = false, haveAudio = false;
  ~Streams() {
    if (video.caps) gst_caps_unref(video.caps);
    if (audio.caps) gst_caps_unref(audio.caps);
  }
};

// Fills out with the first video and first audio stream of the file. Returns false if the path
// gives no URI, probing does not end with an OK result within 15 seconds, or neither kind of
// stream has caps.
bool discover(const std::string& path, Streams& out) {
  GError* err = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &err);
  if (!uri) {
    if (err) g_error_free(err);
    return false;
  }
  GstDiscoverer* disc = gst_discoverer_new(15 * GST_SECOND, &err);
  if (!disc) {
    g_free(uri);
    if (err) g_error_free(err);
    return false;
  }
  GstDiscovererInfo* info = gst_discoverer_discover_uri(disc, uri, &err);
  g_free(uri);
  bool ok = false;
  if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    GList* v = gst_discoverer_info_get_video_streams(info);
    GList* a = gst_discoverer_info_get_audio_streams(info);
    if (v) {
      auto* si = static_cast<GstDiscovererStreamInfo*>(v->data);
      out.video.caps = gst_discoverer_stream_info_get_caps(si);
      // The rate can come back as 0 when the file states none; muxCanCarry and run both test for
      // that.
      out.video.fpsN = static_cast<int>(
          gst_discoverer_video_info_get_framerate_num(GST_DISCOVERER_VIDEO_INFO(si)));
      out.video.fpsD = static_cast<int>(
          gst_discoverer_video_info_get_framerate_denom(GST_DISCOVERER_VIDEO_INFO(si)));
      out.haveVideo = out.video.caps != nullptr;
    }
    if (a) {
      auto* si = static_cast<GstDiscovererStreamInfo*>(a->data);
      out.audio.caps = gst_discoverer_stream_info_get_caps(si);
      out.haveAudio = out.audio.caps != nullptr;
    }
    // The caps fetched above hold their own references, so they outlive these lists.
    gst_discoverer_stream_info_list_free(v);
    gst_discoverer_stream_info_list_free(a);
    ok = out.haveVideo || out.haveAudio;
  }
  if (info) gst_discoverer_info_unref(info);
  if (err) g_error_free(err);
  g_object_unref(disc);
  return ok;
}

// Reads the caps avimux accepts on a pad template such as "video_%u" from its factory, without
// creating the element. The caller unrefs the result; null means no plugin or no such template.
GstCaps* muxTemplateCaps(const char* padTemplate) {
  GstElementFactory* f = gst_element_factory_find("avimux");
  if (!f) return nullptr;
  GstCaps* result = nullptr;
  for (const GList* l = gst_element_factory_get_static_pad_templates(f); l; l = l->next) {
    auto* t = static_cast<GstStaticPadTemplate*>(l->data);
    if (g_strcmp0(t->name_template, padTemplate) == 0)
      result = gst_static_caps_get(&t->static_caps);
  }
  gst_object_unref(f);
  return result;
}

// Looks only at the first structure; null or empty caps count as not H.264.
bool isH264(const GstCaps* caps) {
  return caps && gst_caps_get_size(caps) > 0 &&
         gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
}

// Whether the AVI can carry the stream as it is (H.264 after a parser that
// turns it into a byte stream).
bool muxCanCarry(const GstCaps* caps, const char* padTemplate, bool video, int fpsN) {
  if (!caps) return true;
  if (video && fpsN <= 0) return false;  // AVI needs a fixed picture rate
  // Work on a copy, because the caps belong to the caller's Streams and the next step may rewrite
  // fields.
  GstCaps* probe = gst_caps_copy(caps);
  if (isH264(probe)) {
    // Test the format the muxer will really receive: onPadAdded puts h264parse and a capsfilter
    // with these same two values in front of it. Without this, H.264 stored in another stream
    // format could be refused although the parser can convert it.
    GstStructure* s = gst_caps_get_structure(probe, 0);
    gst_structure_set(s, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING,
                      "au", nullptr);
  }
  GstCaps* tmpl = muxTemplateCaps(padTemplate);
  bool ok = tmpl && gst_caps_can_intersect(probe, tmpl);
  if (tmpl) gst_caps_unref(tmpl);
  gst_caps_unref(probe);
  return ok;
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

struct Pipeline {
  GstElement* pipe = nullptr;
  GstElement* mux = nullptr;
  GstPad* muxVideo = nullptr;  // request pads, owned
  GstPad* muxAudio = nullptr;
  bool linkedVideo = false, linkedAudio = false;
  bool remux = false;
  // About 29.97 pictures per second, kept when the source gives no usable rate. Only re-encoding
  // can get that far with video, as muxCanCarry turns down a rate of 0.
  int fpsN = 30000, fpsD = 1001;
  bool failed = false;

  // Order matters: streaming stops first, then the request pads go back to the muxer while it
  // still exists, and the pipeline goes last. mux has no reference of its own here, since the bin
  // owns it.
  ~Pipeline() {
    if (pipe) gst_element_set_state(pipe, GST_STATE_NULL);
    if (mux && muxVideo) gst_element_release_request_pad(mux, muxVideo);
    if (mux && muxAudio) gst_element_release_request_pad(mux, muxAudio);
    if (muxVideo) gst_object_unref(muxVideo);
    if (muxAudio) gst_object_unref(muxAudio);
    if (pipe) gst_object_unref(pipe);
  }
};

// Adds the elements in order, links them and brings them to the pipeline's
// state; returns the first one's sink pad (caller unrefs) or null.
GstPad* addChain(Pipeline* p, std::initializer_list<GstElement*> chain, GstPad* target) {
  // make() returns null for a missing plugin, so one gap gives up the whole chain before anything
  // enters the bin, and the elements that do exist are released.
  for (GstElement* e : chain)
    if (!e) {
      for (GstElement* x : chain)
        if (x) gst_object_unref(x);
      return nullptr;
    }
  GstElement* prev = nullptr;
  for (GstElement* e : chain) {
    gst_bin_add(GST_BIN(p->pipe), e);
    if (prev && !gst_element_link(prev, e)) return nullptr;
    prev = e;
  }
  // The tail is joined to the muxer pad before the elements change state, so the branch has
  // somewhere to send data once it runs.
  GstPad* src = gst_element_get_static_pad(prev, "src");
  const bool linked = gst_pad_link(src, target) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  if (!linked) return nullptr;
  // The pipeline is already past its initial state when pads appear, and elements added late do
  // not follow it by themselves.
  for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
  return gst_element_get_static_pad(*chain.begin(), "sink");
}

// Drains a stream the AVI will not contain, so the demuxer does not push into an unlinked pad.
void sinkAway(Pipeline* p, GstPad* pad) {
  GstElement* q = make("queue");
  GstElement* sink = make("fakesink");
  if (!q || !sink) return;
  // With sync off the data is dropped as fast as it arrives; with async off the pipeline's state
  // change does not wait for this sink to receive a first buffer.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(p->pipe), q, sink, nullptr);
  gst_element_link(q, sink);
  GstPad* in = gst_element_get_static_pad(q, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_element_sync_state_with_parent(q);
  gst_element_sync_state_with_parent(sink);
}

// Called by the demuxer for each new pad, with the Pipeline as user data. The first video and
// first audio pad go to the muxer if run requested a pad for that kind; further ones are drained.
void onPadAdded(GstElement*, GstPad* pad, gpointer user) {
  auto* p = static_cast<Pipeline*>(user);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may not have settled on caps yet; what it could produce is then enough to tell video
  // from audio.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const gchar* name = caps && gst_caps_get_size(caps) > 0
                          ? gst_structure_get_name(gst_caps_get_structure(caps, 0))
                          : "";
  const bool video = g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/");
  const bool audio = g_str_has_prefix(name, "audio/");
  GstPad* in = nullptr;
  if (video && p->muxVideo && !p->linkedVideo) {
    if (p->remux) {
      if (isH264(caps)) {
        GstElement* cf = make("capsfilter");
        GstCaps* want = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        if (cf) g_object_set(cf, "caps", want, nullptr);
        gst_caps_unref(want);
        in = addChain(p, {make("queue"), make("h264parse"), cf}, p->muxVideo);
      } else {
        in = addChain(p, {make("queue")}, p->muxVideo);
      }
    } else {
      GstElement* cf = make("capsfilter");
      // videorate repeats or drops pictures until the stream meets this fixed rate, so the filter
      // has to follow it and precede the encoder.
      GstCaps* want = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, p->fpsN,
                                          p->fpsD, nullptr);
      if (cf) g_object_set(cf, "caps", want, nullptr);
      gst_caps_unref(want);
      GstElement* enc = make("jpegenc");
      if (enc) g_object_set(enc, "quality", 92, nullptr);
      in = addChain(p, {make("queue"), make("videoconvert"), make("videorate"), cf, enc},
                    p->muxVideo);
    }
    // Stays false when the chain could not be built, which the check further down turns into a
    // failure.
    p->linkedVideo = in != nullptr;
  } else if (audio && p->muxAudio && !p->linkedAudio) {
    if (p->remux) {
      in = addChain(p, {make("queue")}, p->muxAudio);
    } else {
      GstElement* cf = make("capsfilter");
      GstCaps* want = gst_caps_from_string("audio/x-raw,format=S16LE");
      if (cf) g_object_set(cf, "caps", want, nullptr);
      gst_caps_unref(want);
      in = addChain(p, {make("queue"), make("audioconvert"), make("audioresample"), cf},
                    p->muxAudio);
    }
    p->linkedAudio = in != nullptr;
  }
  if (in) {
    if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) p->failed = true;
    gst_object_unref(in);
  } else if (video || audio) {
    // Only a stream that was wanted and could not be connected is a failure. A second sound track
    // arrives with linkedAudio already true and is just drained.
    if ((video && p->muxVideo && !p->linkedVideo) || (audio && p->muxAudio && !p->linkedAudio))
      p->failed = true;
    sinkAway(p, pad);
  } else {
    sinkAway(p, pad);
  }
  // name points into these caps, so they are held until the end.
  if (caps) gst_caps_unref(caps);
}

}  // namespace

QuickTimeImport::QuickTimeImport(ImportProgressUi* ui) : ui_(ui) {}

// One attempt: 1 for success, 0 for failure, -1 for cancelled. openFailed is set only when probing
// fails, which tells Convert that a second attempt is pointless.
int QuickTimeImport::run(const std::string& source, const std::string& destination, bool remux,
                         bool& openFailed) {
  Streams streams;
  if (!discover(source, streams)) {
    openFailed = true;
    return 0;
  }
  // Refuse before the destination is touched if either stream present does not fit into AVI
  // unchanged; Convert then re-encodes.
  if (remux && !((!streams.haveVideo ||
                  muxCanCarry(streams.video.caps, "video_%u", true, streams.video.fpsN)) &&
                 (!streams.haveAudio || muxCanCarry(streams.audio.caps, "audio_%u", false, 0))))
    return 0;

  Pipeline p;
  p.remux = remux;
  if (streams.video.fpsN > 0 && streams.video.fpsD > 0) {
    p.fpsN = streams.video.fpsN;
    p.fpsD = streams.video.fpsD;
  }
  p.pipe = gst_pipeline_new("kobalt-import");
  GstElement* src = make("filesrc");
  GstElement* demux = make(remux ? "qtdemux" : "decodebin");
  p.mux = make("avimux");
  GstElement* sink = make("filesink");
  if (!p.pipe || !src || !demux || !p.mux || !sink) {
    // Nothing is in the bin yet, so each element is released by hand, and mux is cleared so that
    // the Pipeline destructor does not use it.
    for (GstElement* e : {src, demux, p.mux, sink})
      if (e) gst_object_unref(e);
    p.mux = nullptr;
    return 0;
  }
  g_object_set(src, "location", source.c_str(), nullptr);
  g_object_set(sink, "location", destination.c_str(), "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(p.pipe), src, demux, p.mux, sink, nullptr);
  if (!gst_element_link(src, demux) || !gst_element_link(p.mux, sink)) return 0;
  // Requested before playback starts, because onPadAdded connects a stream only if its muxer pad
  // is already there.
  if (streams.haveVideo) p.muxVideo = gst_element_request_pad_simple(p.mux, "video_%u");
  if (streams.haveAudio) p.muxAudio = gst_element_request_pad_simple(p.mux, "audio_%u");
  g_signal_connect(demux, "pad-added", G_CALLBACK(onPadAdded), &p);

  if (gst_element_set_state(p.pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return 0;
  GstBus* bus = gst_element_get_bus(p.pipe);
  int result = 0;
  for (;;) {
    // The 40 ms limit also paces the loop: whenever no message arrives, progress and cancel get
    // their turn.
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 40 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (m) {
      const bool eos = GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
      gst_message_unref(m);
      result = eos && !p.failed ? 1 : 0;
      break;
    }
    if (p.failed) break;
    gint64 pos = 0, dur = 0;
    if (ui_ && gst_element_query_position(p.pipe, GST_FORMAT_TIME, &pos) &&
        gst_element_query_duration(p.pipe, GST_FORMAT_TIME, &dur) && dur > 0 && pos >= 0) {
      // Progress runs from 0 to 256: 3 s of a 12 s movie gives 64. The cap covers a position
      // beyond the reported duration.
      gint64 v = pos * 256 / dur;
      ui_->setProgress(static_cast<int>(v > 256 ? 256 : v));
    }
    if (ui_ && ui_->pumpAndCheckCancel()) {
      result = -1;
      break;
    }
  }
  gst_object_unref(bus);
  // Stopping makes filesink close the destination, which Convert may delete or write again next.
  gst_element_set_state(p.pipe, GST_STATE_NULL);
  // End of stream alone is not enough: a stream that was found but never connected would be
  // missing from the AVI, so that counts as failure.
  if (result == 1 &&
      ((streams.haveVideo && !p.linkedVideo) || (streams.haveAudio && !p.linkedAudio)))
    result = 0;
  return result;
}

int QuickTimeImport::Convert(const std::string& source, const std::string& destination) {
  lastMode_ = Mode::None;
  if (source.empty()) return 0;
  Close();
  ensureGstInit();
  if (ui_) {
    ui_->setProgress(0);
    ui_->show();
  }
  bool openFailed = false;
  int r = run(source, destination, true, openFailed);
  if (r == 1) lastMode_ = Mode::Remux;
  // A cancel (-1) does not lead to a second attempt. The partial file from the first is removed
  // before re-encoding.
  if (r == 0 && !openFailed) {
    std::remove(destination.c_str());
    r = run(source, destination, false, openFailed);
    if (r == 1) lastMode_ = Mode::Transcode;
  }
  if (ui_) ui_->hide();
  // Failure and cancel both leave no partial AVI behind.
  if (r != 1) std::remove(destination.c_str());
  // The message appears only for real failures; a cancel stays silent, though the caller gets 0
  // for both.
  if (r == 0 && ui_) {
    ui_->messageBox(cp(openFailed ? kMsgCannotOpen : kMsgCannotExport), appTitle(),
                    MB_OK | MB_ICONERROR);
  }
  return r == 1 ? 1 : 0;
}

}  // namespace kobalt
