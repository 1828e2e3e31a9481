// The media source on files made by ffmpeg at test time and on the real
// clips: what reaches the job, the pacing of the two streams, the ends of the
// tracks (natural end, duration limit, stop) and the files it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <platform/message.h>
#include <platform/tempfile.h>
#include <platform/thread.h>
#include <platform/time_units.h>
#include <vytest/media.h>

#include <gst/gst.h>

#include "kobalt/media_source.h"
#include "kobalt/rgb_scaler.h"

namespace {

constexpr UINT WM_TEST_DRAIN = WM_USER + 1;

std::string g_dir;

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args).c_str()) == 0;
}

// A picture red in its top half and black below, and a tone.
std::string video(double secs, int fps = 25) {
  return "-f lavfi -t " + std::to_string(secs) +
         " -i color=red:size=320x240:rate=" + std::to_string(fps) +
         ",drawbox=y=120:h=120:color=black:t=fill ";
}
std::string tone(double secs, int rate = 44100) {
  return "-f lavfi -t " + std::to_string(secs) +
         " -i sine=frequency=440:sample_rate=" + std::to_string(rate) + " ";
}

class MediaSource : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    g_dir = vy::makeTempFolder("kobalt-media");
    ASSERT_FALSE(g_dir.empty());
    const std::string d = g_dir + "/";
    ASSERT_TRUE(ffmpeg(video(2) + tone(2) + "-c:v mpeg4 -c:a pcm_s16le " + d + "av.avi"));
    ASSERT_TRUE(ffmpeg("-i " + d + "av.avi -c copy " + d + "UPPER.AVI"));
    ASSERT_TRUE(ffmpeg(tone(2) + "-ac 2 " + d + "stereo.wav"));
    ASSERT_TRUE(
        ffmpeg(video(2) + tone(2) + "-c:v libx264 -pix_fmt yuv420p -c:a aac " + d + "m.mov"));
    ASSERT_TRUE(
        ffmpeg(video(2) + tone(2, 48000) + "-c:v mpeg2video -c:a mp2 -f vob " + d + "ps.mpg"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=blue:size=64x64 -frames:v 1 " + d + "cover.png"));
    ASSERT_TRUE(ffmpeg(tone(2) + "-i " + d + "cover.png -map 0 -map 1 -c:a libmp3lame -c:v png " +
                       "-id3v2_version 3 -disposition:v attached_pic " + d + "cover.mp3"));
    ASSERT_TRUE(ffmpeg(video(2) + tone(2) + "-c:v wmv2 -c:a wmav2 " + d + "X.WMV"));
    ASSERT_TRUE(
        ffmpeg(video(5, 10) + tone(1) + "-c:v mpeg4 -c:a pcm_s16le " + d + "short_sound.avi"));
    ASSERT_TRUE(
        ffmpeg(video(1, 10) + tone(5) + "-c:v mpeg4 -c:a pcm_s16le " + d + "short_video.avi"));
    ASSERT_TRUE(ffmpeg(video(5) + tone(5) + "-c:v mpeg4 -c:a pcm_s16le " + d + "long.avi"));
    ASSERT_TRUE(ffmpeg(video(2) + tone(2) + "-c:v libvpx -c:a libvorbis " + d + "clip.webm"));
    ASSERT_TRUE(ffmpeg(video(2) + tone(2) + "-c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le " + d +
                       "rgb.avi"));
    std::ofstream(d + "notes.avi") << "not a movie at all\n";
    // Pictures and sound in files of their own.
    ASSERT_TRUE(ffmpeg(video(5) + "-c:v mpeg4 " + d + "pictures5.avi"));
    ASSERT_TRUE(ffmpeg(video(1) + "-c:v mpeg4 " + d + "pictures1.avi"));
    ASSERT_TRUE(ffmpeg(tone(5) + d + "tone5.wav"));
    ASSERT_TRUE(ffmpeg(tone(3) + d + "tone3.wav"));
    ASSERT_TRUE(ffmpeg(tone(1) + d + "tone1.wav"));
  }
  static void TearDownTestSuite() { vy::removeTree(g_dir); }
};

// The job as the media source sees it; frames are accepted or refused, and an
// accepted frame is drained through the owner window as the real job does.
struct FakeJob : IConvertJob {
  struct Frame {
    REFERENCE_TIME start, end, gap;
    LONG w, h;
    long long soundMs;  // sound delivered when the picture came
    std::vector<BYTE> picture;
  };
  bool accept = false;
  bool holdSound = false;  // the first PCM waits until the gate opens (at most 10 s)
  vy::Event soundGate{true, false};
  HWND owner = nullptr;
  std::mutex m;
  std::vector<Frame> frames;
  long long pcmBytes = 0;
  std::vector<std::pair<int, DWORD>> ends;

  int FeedVideoFrame(BYTE* frame, VIDEOINFOHEADER* f, REFERENCE_TIME start, REFERENCE_TIME end,
                     REFERENCE_TIME gap) override {
    std::lock_guard<std::mutex> l(m);
    Frame fr{start, end, gap, f->bmiHeader.biWidth, f->bmiHeader.biHeight, pcmBytes / 16, {}};
    if (frames.empty()) fr.picture.assign(frame, frame + Rgb24Stride(fr.w) * std::abs(fr.h));
    frames.push_back(std::move(fr));
    if (accept) PostMessage(owner, WM_TEST_DRAIN, WPARAM(start / 10000 + 1), 0);
    return accept ? 1 : 0;
  }
  int PutAudio(BYTE*, long length) override {
    if (holdSound) soundGate.wait(10000);
    std::lock_guard<std::mutex> l(m);
    if (length > 0) pcmBytes += length;
    return 0;
  }
  void TrackEnded(int isVideo, DWORD t) override {
    std::lock_guard<std::mutex> l(m);
    ends.emplace_back(isVideo, t);
  }
  int endsOf(int isVideo) {
    std::lock_guard<std::mutex> l(m);
    return int(
        std::count_if(ends.begin(), ends.end(), [&](auto& e) { return e.first == isVideo; }));
  }
};

struct Outcome {
  HRESULT open = E_FAIL;
  int videoFound = 0, audioFound = 0;
  DWORD videoLimit = 0, audioLimit = 0;
  bool ended = false;  // HandleGraphEvent said 1 or the limit message came
  bool byLimit = false;
  LPARAM cause = -1;
  int progress = 0;
  std::string error;
  int openCause = -1, endCause = -1, layout = 0;
  bool videoEnded = false, audioEnded = false;  // right after Open
  struct GraphCall {
    LPARAM instance;
    int result;
    int videoEnds, audioEnds;  // track ends the job had heard of by then
  };
  std::vector<GraphCall> graphCalls;
};

// Pictures from `videoPath`, sound from `audioPath`: the same file makes one
// pipeline, two files make one each.
Outcome convertFiles(FakeJob& job, const std::string& videoPath, const std::string& audioPath,
                     DWORD limitMs = 30000, long stopAtMs = -1, int w = 176, int h = 144,
                     DWORD waitMs = 60000) {
  Outcome o;
  bool stopped = false;
  CMediaSource* srcp = nullptr;
  vy::MessageWindow win([&](UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_GRAPHNOTIFY) {
      const int r = srcp->HandleGraphEvent(lp);
      o.graphCalls.push_back({lp, r, job.endsOf(1), job.endsOf(0)});
      if (r) o.ended = true;
      if (lp == GraphVideo) job.soundGate.set();
    }
    if (msg == WM_CONV_LIMIT) o.ended = o.byLimit = true, o.cause = lp;
    if (msg == WM_TEST_DRAIN) srcp->SetNextDue(DWORD(wp));
    if (msg == WM_CONV_PROGRESS) {
      ++o.progress;
      if (stopAtMs >= 0 && long(wp) >= stopAtMs && !stopped) {
        stopped = true;
        srcp->StopNow();
      }
    }
    return 0;
  });
  job.owner = &win;
  CMediaSource src(&win, &job);
  srcp = &src;
  o.videoLimit = o.audioLimit = limitMs;
  o.open = src.Open(videoPath.c_str(), audioPath.c_str(), w, h, 0x1000, &o.videoFound,
                    &o.audioFound, &o.videoLimit, &o.audioLimit);
  o.openCause = src.Cause();
  o.layout = src.Layout();
  o.videoEnded = src.VideoEnded();
  o.audioEnded = src.AudioEnded();
  if (o.open != S_OK) return o;
  EXPECT_EQ(src.Run(0, 0), S_OK);
  // Generous: a clip of a few seconds converts in well under a second.
  win.pumpUntil([&] { return o.ended; }, waitMs);
  o.endCause = src.Cause();
  src.Stop();
  o.error = src.ErrorText();
  return o;
}

Outcome convert(FakeJob& job, const std::string& path, DWORD limitMs = 30000, long stopAtMs = -1,
                int w = 176, int h = 144, DWORD waitMs = 60000) {
  return convertFiles(job, path, path, limitMs, stopAtMs, w, h, waitMs);
}

// The largest lead of one stream over the other, up to where either enters
// its last two seconds (from there it no longer waits for the other).
long long largestLead(FakeJob& job, const Outcome& o) {
  long long worst = 0;
  for (const auto& f : job.frames) {
    long long ms = f.start / 10000;
    if (ms + 2000 >= long(o.videoLimit) || f.soundMs + 2000 >= long(o.audioLimit)) break;
    worst = std::max(worst, std::llabs(ms - f.soundMs));
  }
  return worst;
}

TEST_F(MediaSource, EveryKindOfSourceDeliversPicturesAndSound) {
  struct Case {
    const char* file;
    bool video, audio;
    double secs;
  } cases[] = {
      {"av.avi", true, true, 2}, {"UPPER.AVI", true, true, 2}, {"stereo.wav", false, true, 2},
      {"m.mov", true, true, 2},  {"ps.mpg", true, true, 2},    {"cover.mp3", false, true, 2},
      {"X.WMV", true, true, 2},  {"clip.webm", true, true, 2}, {"rgb.avi", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeJob job;
    Outcome o = convert(job, g_dir + "/" + c.file);
    ASSERT_EQ(o.open, S_OK);
    EXPECT_EQ(o.videoFound, int(c.video));
    EXPECT_EQ(o.audioFound, int(c.audio));
    EXPECT_NEAR(double(c.video ? o.videoLimit : o.audioLimit), c.secs * 1000, 150);
    EXPECT_EQ(c.video ? 0u : o.videoLimit, 0u);
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_GT(o.progress, 0);
    EXPECT_EQ(job.endsOf(1), int(c.video));
    EXPECT_EQ(job.endsOf(0), 1);
    std::lock_guard<std::mutex> l(job.m);
    if (c.video) {
      // 25 pictures a second, all handed over at the encoding size, bottom-up.
      EXPECT_GE(job.frames.size(), size_t(c.secs * 25 * 0.9));
      EXPECT_LE(job.frames.size(), size_t(c.secs * 25 + 2));
      EXPECT_EQ(job.frames[0].w, 176);
      EXPECT_EQ(job.frames[0].h, 144);
      EXPECT_EQ(job.frames[1].gap, 400000);
      EXPECT_EQ(job.frames[1].start - job.frames[0].start, 400000);
      // 320x240 fits into rows 6..137; the top half of the source is red, and
      // the picture is bottom-up, so the red is in the later rows.
      const std::vector<BYTE>& p = job.frames[0].picture;
      const BYTE* top = p.data() + 120 * Rgb24Stride(176) + 88 * 3;
      const BYTE* bottom = p.data() + 20 * Rgb24Stride(176) + 88 * 3;
      EXPECT_GT(top[2], 200);
      EXPECT_LT(top[0], 60);
      EXPECT_LT(bottom[2], 40);
      const BYTE* band = p.data() + 2 * Rgb24Stride(176) + 88 * 3;
      EXPECT_EQ(band[0] + band[1] + band[2], 0);
    } else {
      EXPECT_TRUE(job.frames.empty());
    }
    // 8000 Hz, 16-bit, mono.
    EXPECT_NEAR(double(job.pcmBytes), c.secs * 16000, c.secs * 16000 * 0.04);
  }
}

TEST_F(MediaSource, RefusesWhatIsNotALocalMovie) {
  const std::string files[] = {g_dir + "/notes.avi", g_dir + "/missing.avi", g_dir,
                               "http://example.invalid/movie.avi", g_dir + "/cover.png"};
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    FakeJob job;
    Outcome o = convert(job, f);
    EXPECT_EQ(o.open, E_FAIL);
    EXPECT_EQ(o.videoFound + o.audioFound, 0);
  }
}

TEST_F(MediaSource, StreamsArePacedAgainstEachOther) {
  FakeJob job;
  job.accept = true;  // one picture at a time, drained through the window
  Outcome o = convert(job, g_dir + "/long.avi");
  ASSERT_EQ(o.open, S_OK);
  EXPECT_TRUE(o.ended);
  std::lock_guard<std::mutex> l(job.m);
  EXPECT_GE(job.frames.size(), size_t(5 * 25 * 0.9));
  long long worst = 0;
  for (const auto& f : job.frames) {
    long long ms = f.start / 10000;
    // Within two seconds of its end a stream no longer waits for the other:
    // once either is there, the other may be left behind by any amount.
    if (ms + 2000 >= long(o.videoLimit) || f.soundMs + 2000 >= long(o.audioLimit)) break;
    worst = std::max(worst, std::llabs(ms - f.soundMs));
  }
  std::printf("  largest lead of one stream over the other: %lld ms\n", worst);
  // A stream that is ahead by 100 ms waits for the other, at most a second at a
  // time (about 140 ms is typical on an idle machine).
  EXPECT_LT(worst, 1200);
  EXPECT_NEAR(double(job.pcmBytes), 5 * 16000, 5 * 16000 * 0.03);
}

TEST_F(MediaSource, ATrackThatEndsEarlyDoesNotHoldTheOtherBack) {
  // With the shorter track still counted as running, each of some twenty later
  // pictures (or sound buffers) would wait a second for it; the clips convert
  // in a fraction of a second, so 15 s tells the two apart on any machine.
  for (const char* file : {"short_sound.avi", "short_video.avi"}) {
    SCOPED_TRACE(file);
    FakeJob job;
    Outcome o = convert(job, g_dir + "/" + file, 30000, -1, 176, 144, 15000);
    ASSERT_EQ(o.open, S_OK);
    EXPECT_TRUE(o.ended);
    EXPECT_FALSE(o.byLimit);
    std::lock_guard<std::mutex> l(job.m);
    bool soundShort = std::string(file) == "short_sound.avi";
    EXPECT_NEAR(double(job.frames.size()), soundShort ? 50 : 10, 3);
    EXPECT_NEAR(double(job.pcmBytes), (soundShort ? 1 : 5) * 16000, 16000 * 0.2);
    EXPECT_EQ(std::count_if(job.ends.begin(), job.ends.end(), [](auto& e) { return e.first; }), 1);
    EXPECT_EQ(job.ends.size(), 2u);
  }
}

TEST_F(MediaSource, DurationLimitCutsBothTracksAtTheLimit) {
  FakeJob job;
  Outcome o = convert(job, g_dir + "/long.avi", 1000);
  ASSERT_EQ(o.open, S_OK);
  EXPECT_EQ(o.videoLimit, 1000u);
  EXPECT_EQ(o.audioLimit, 1000u);
  EXPECT_TRUE(o.byLimit);
  EXPECT_EQ(o.cause, 1);
  std::lock_guard<std::mutex> l(job.m);
  ASSERT_FALSE(job.frames.empty());
  EXPECT_LT(job.frames.back().start, vy::kRefTimePerSecond);
  EXPECT_EQ(job.frames.size(), 25u);
  EXPECT_EQ(job.pcmBytes, 16000);  // the last buffer is cut so the sound ends exactly at 1 s
  ASSERT_EQ(job.ends.size(), 2u);
  for (auto& e : job.ends)
    if (e.first) {
      EXPECT_EQ(e.second, 1000u);
    }
}

TEST_F(MediaSource, StopNowEndsBothTracksWhereTheyStand) {
  FakeJob job;
  job.accept = true;
  Outcome o = convert(job, g_dir + "/long.avi", 30000, 1000);
  ASSERT_EQ(o.open, S_OK);
  EXPECT_TRUE(o.byLimit);
  EXPECT_EQ(o.cause, 2);
  std::lock_guard<std::mutex> l(job.m);
  EXPECT_EQ(job.ends.size(), 2u);
  // Stopped a little after one second, well before the five-second end.
  EXPECT_GE(job.pcmBytes, 16000);
  EXPECT_LT(job.pcmBytes, 3 * 16000);
  EXPECT_LT(job.frames.back().start, 30000000);
}

TEST_F(MediaSource, DurationsAndStreamsOfAFile) {
  int v = 0, a = 0;
  DWORD vms = 0, ams = 0;
  EXPECT_EQ(CMediaSource::GetDuration((g_dir + "/av.avi").c_str(), &v, &vms, &a, &ams), S_OK);
  EXPECT_GE(v, 0);
  EXPECT_GE(a, 0);
  EXPECT_NE(v, a);
  EXPECT_NEAR(double(vms), 2000, 100);
  EXPECT_NEAR(double(ams), 2000, 100);
  EXPECT_EQ(CMediaSource::GetDuration((g_dir + "/cover.mp3").c_str(), &v, &vms, &a, &ams), S_OK);
  EXPECT_EQ(v, -1);  // cover art is no video track
  EXPECT_EQ(vms, 0u);
  EXPECT_GE(a, 0);
  EXPECT_EQ(CMediaSource::GetDuration((g_dir + "/missing.avi").c_str(), &v, &vms, &a, &ams),
            E_FAIL);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(a, -1);
}

// The names of the GStreamer elements alive now, as the leaks tracer
// (GST_TRACERS=leaks) keeps them; -1 without that tracer.
int liveElements(std::string* names) {
  int n = -1;
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* l = tracers; l != nullptr; l = l->next) {
    if (!g_str_has_prefix(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer")) continue;
    GstStructure* live = nullptr;
    g_signal_emit_by_name(l->data, "get-live-objects", &live);
    if (live == nullptr) continue;
    const GValue* list = gst_structure_get_value(live, "live-objects-list");
    n = 0;
    for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
      const GstStructure* one = gst_value_get_structure(gst_value_list_get_value(list, i));
      const GValue* obj = gst_structure_get_value(one, "object");
      if (obj == nullptr || !G_VALUE_HOLDS_OBJECT(obj) || !GST_IS_ELEMENT(g_value_get_object(obj)))
        continue;
      ++n;
      gchar* name = gst_object_get_name(GST_OBJECT(g_value_get_object(obj)));
      *names += std::string(name ? name : "?") + " ";
      g_free(name);
    }
    gst_structure_free(live);
  }
  g_list_free_full(tracers, gst_object_unref);
  return n;
}

// A plug-in that is missing ends the branch or the pipeline it belongs to,
// and every element made for it is released with the media source.
TEST_F(MediaSource, AMissingPlugInLeavesNoElementBehind) {
  {
    FakeJob job;  // the media source initialises GStreamer
    CMediaSource src(nullptr, &job);
  }
  std::string before;
  const int baseline = liveElements(&before);
  if (baseline < 0) GTEST_SKIP() << "needs GStreamer's leaks tracer (GST_TRACERS=leaks)";

  // A missing grabber ends the video branch, a missing resampler the sound,
  // a missing decoder bin the whole pipeline.
  const char* const cases[] = {"appsink", "audioresample", "decodebin"};
  GstRegistry* registry = gst_registry_get();
  for (const char* missing : cases) {
    SCOPED_TRACE(missing);
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, missing);
    ASSERT_NE(feature, nullptr);
    gst_registry_remove_feature(registry, feature);  // our reference keeps it
    ASSERT_EQ(gst_element_factory_find(missing), nullptr);
    {
      FakeJob job;
      convert(job, g_dir + "/av.avi", 500);
    }
    gst_registry_add_feature(registry, feature);
    gst_object_unref(feature);
    std::string names;
    EXPECT_EQ(liveElements(&names), baseline) << "alive: " << names << "(before: " << before << ")";
  }
}

TEST_F(MediaSource, RealClip) {
  if (!vytest::HasMedia("foreman_cif_h264.mp4"))
    GTEST_SKIP() << vytest::MissingMedia("foreman_cif_h264.mp4");
  const std::string clip = vytest::Media("foreman_cif_h264.mp4");
  FakeJob job;
  job.accept = true;
  Outcome o = convert(job, clip, 3000, -1, 128, 96);
  ASSERT_EQ(o.open, S_OK);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.videoFound, 1);
  std::lock_guard<std::mutex> l(job.m);
  ASSERT_FALSE(job.frames.empty());
  EXPECT_EQ(job.frames[0].w, 128);
  EXPECT_EQ(job.frames[0].h, 96);
  EXPECT_LT(job.frames.back().start, 30000000);
  ASSERT_EQ(job.ends.size(), 1u);  // the clip has no sound track
  EXPECT_EQ(job.ends[0].first, 1);
}

// ---- pictures and sound from separate files -------------------------------

TEST_F(MediaSource, SeparateFilesArePacedAgainstEachOther) {
  FakeJob job;
  job.accept = true;
  Outcome o = convertFiles(job, g_dir + "/pictures5.avi", g_dir + "/tone5.wav");
  ASSERT_EQ(o.open, S_OK);
  EXPECT_EQ(o.layout, GraphVideo | GraphAudio);
  EXPECT_EQ(o.videoFound, 1);
  EXPECT_EQ(o.audioFound, 1);
  EXPECT_NEAR(double(o.videoLimit), 5000, 150);
  EXPECT_NEAR(double(o.audioLimit), 5000, 150);
  EXPECT_EQ(o.openCause, 0);
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(job.endsOf(1), 1);
  EXPECT_EQ(job.endsOf(0), 1);
  for (const auto& c : o.graphCalls)
    if (c.result == 1) {
      EXPECT_EQ(c.videoEnds + c.audioEnds, 2) << "instance " << c.instance;
    }
  std::lock_guard<std::mutex> l(job.m);
  EXPECT_GE(job.frames.size(), size_t(5 * 25 * 0.9));
  EXPECT_LE(job.frames.size(), size_t(5 * 25 + 2));
  EXPECT_EQ(job.frames[0].w, 176);
  EXPECT_EQ(job.frames[0].h, 144);
  EXPECT_EQ(job.frames[1].gap, 400000);
  EXPECT_GT(job.frames[0].picture[120 * Rgb24Stride(176) + 88 * 3 + 2], 200);  // red on top
  EXPECT_NEAR(double(job.pcmBytes), 5 * 16000, 5 * 16000 * 0.03);
  // Here a stream that is ahead waits until the other has caught up, however long.
  const long long worst = largestLead(job, o);
  std::printf("  largest lead of one stream over the other: %lld ms\n", worst);
  EXPECT_LT(worst, 600);
}

TEST_F(MediaSource, SeparateFilesEndWithTheLastPipeline) {
  // The pictures (1 s) end while the sound (3 s) is held back in the job: the
  // video pipeline's end alone does not end the conversion, the sound's does.
  FakeJob job;
  job.holdSound = true;  // released once the video pipeline's end was handled
  Outcome o = convertFiles(job, g_dir + "/pictures1.avi", g_dir + "/tone3.wav");
  ASSERT_EQ(o.open, S_OK);
  EXPECT_TRUE(o.ended);
  EXPECT_FALSE(o.byLimit);
  ASSERT_FALSE(o.graphCalls.empty());
  EXPECT_EQ(o.graphCalls.front().instance, GraphVideo);
  EXPECT_EQ(o.graphCalls.front().result, 0);
  EXPECT_EQ(o.graphCalls.front().videoEnds, 1);
  EXPECT_EQ(o.graphCalls.front().audioEnds, 0);
  EXPECT_EQ(o.graphCalls.back().instance, GraphAudio);
  EXPECT_EQ(o.graphCalls.back().result, 1);
  EXPECT_EQ(job.endsOf(1), 1);
  EXPECT_EQ(job.endsOf(0), 1);
  std::lock_guard<std::mutex> l(job.m);
  EXPECT_NEAR(double(job.frames.size()), 25, 2);
  EXPECT_NEAR(double(job.pcmBytes), 3 * 16000, 3 * 16000 * 0.03);
}

TEST_F(MediaSource, SeparateFilesAreCutAtTheLimit) {
  struct Case {
    const char *video, *audio;
    DWORD limit;
    DWORD videoLimit, audioLimit;  // audio limit within 50 ms
    size_t frames;
    long long pcm;  // within 2 %
  } cases[] = {
      {"pictures5.avi", "tone5.wav", 1000, 1000, 1000, 25, 16000},
      // The pictures are cut, the sound ends first on its own: still cause 1.
      {"pictures5.avi", "tone1.wav", 2000, 2000, 1000, 50, 16000},
      {"", "tone5.wav", 1000, 0, 1000, 0, 16000},
      // No time at all: the first picture and nothing of the sound.
      {"pictures5.avi", "tone5.wav", 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video) + " + " + c.audio + " at " + std::to_string(c.limit));
    FakeJob job;
    Outcome o =
        convertFiles(job, *c.video ? g_dir + "/" + c.video : "", g_dir + "/" + c.audio, c.limit);
    ASSERT_EQ(o.open, S_OK);
    EXPECT_EQ(o.layout, (*c.video ? GraphVideo : 0) | GraphAudio);
    EXPECT_EQ(o.videoLimit, c.videoLimit);
    EXPECT_NEAR(double(o.audioLimit), c.audioLimit, 50);
    EXPECT_EQ(o.openCause, 1);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(job.endsOf(1), *c.video ? 1 : 0);
    EXPECT_EQ(job.endsOf(0), 1);
    std::lock_guard<std::mutex> l(job.m);
    EXPECT_EQ(job.frames.size(), c.frames);
    if (!job.frames.empty()) {
      EXPECT_LT(job.frames.back().start, std::max<REFERENCE_TIME>(c.videoLimit, 1) * 10000);
    }
    EXPECT_NEAR(double(job.pcmBytes), double(c.pcm), double(c.pcm) * 0.02);
    for (auto& e : job.ends)
      if (e.first) {
        EXPECT_EQ(e.second, c.videoLimit);
      }
  }
}

TEST_F(MediaSource, StopNowEndsBothSeparateFilesWhereTheyStand) {
  FakeJob job;
  job.accept = true;
  Outcome o = convertFiles(job, g_dir + "/pictures5.avi", g_dir + "/tone5.wav", 30000, 1000);
  ASSERT_EQ(o.open, S_OK);
  // Ended by the limit message or, when the stopped video pipeline's own end
  // is handled after the sound has stopped, by that notice.
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.endCause, 2);
  EXPECT_EQ(job.endsOf(1), 1);
  EXPECT_EQ(job.endsOf(0), 1);
  std::lock_guard<std::mutex> l(job.m);
  EXPECT_GE(job.pcmBytes, 16000);
  EXPECT_LT(job.pcmBytes, 3 * 16000);
  ASSERT_FALSE(job.frames.empty());
  EXPECT_GE(job.frames.back().start, vy::kRefTimePerSecond);
  EXPECT_LT(job.frames.back().start, 3 * vy::kRefTimePerSecond);
}

TEST_F(MediaSource, SeparateFileWithoutItsStreamIsRefused) {
  struct Case {
    const char *video, *audio;
    bool videoEnded, audioEnded;
    int videoFound;
  } cases[] = {
      {"tone1.wav", "tone5.wav", true, false, 0},          // no pictures in the video file
      {"pictures1.avi", "pictures5.avi", false, true, 1},  // no sound in the sound file
      {"pictures1.avi", "missing.wav", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video) + " + " + c.audio);
    FakeJob job;
    Outcome o = convertFiles(job, g_dir + "/" + c.video, g_dir + "/" + c.audio);
    EXPECT_EQ(o.open, E_FAIL);
    EXPECT_EQ(o.videoEnded, c.videoEnded);
    EXPECT_EQ(o.audioEnded, c.audioEnded);
    EXPECT_EQ(o.videoFound, c.videoFound);
    EXPECT_EQ(o.audioFound, 0);
    EXPECT_TRUE(job.ends.empty());
  }
}

}  // namespace
