// CMediaSource: decodes the input file through a GStreamer pipeline and
// delivers its pictures (24-bit RGB of the encoding size) and its sound
// (8000 Hz, 16-bit, mono PCM) to the conversion job, pacing the two streams
// against each other and the encoder, ending each track at its end or at the
// duration limit, and reporting progress and ends to the owner window.
//
// The sound arrives through the sonatap element's plain callback, so the
// pacing state is process-wide: only one media source may exist at a time.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/media_types.h>
#include <platform/message.h>
#include <platform/thread.h>
#include <platform/types.h>

#include "kobalt/convert_job_if.h"

struct _GstElement;
struct _GstPad;
struct _GstMessage;
struct _GstAppSink;
struct _GstBuffer;

// Messages to the owner window.
constexpr UINT WM_GRAPHNOTIFY = 1037;    // lParam: the notify instance; call HandleGraphEvent
constexpr UINT WM_CONV_PROGRESS = 1038;  // wParam: position in milliseconds
constexpr UINT WM_CONV_LIMIT = 1039;     // lParam: 0 source end, 1 cut at the limit, 2 stopped

// Graph layouts (notify instances).
constexpr int GraphBoth = 256;
constexpr int GraphVideo = 16;
constexpr int GraphAudio = 1;

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);

class CMediaSource {
public:
  CMediaSource(HWND owner, IConvertJob* job);
  ~CMediaSource();
  CMediaSource(const CMediaSource&) = delete;
  CMediaSource& operator=(const CMediaSource&) = delete;

  // The same path for video and sound (or a video path alone) builds one
  // pipeline over that file (GraphBoth).  Two different paths build separate
  // pipelines: one whose pictures go to the job (GraphVideo) and one whose
  // sound does (GraphAudio); either path may be empty.  Every pipeline is
  // prerolled.  The limits go in as the requested duration limit (ms) and
  // come out as min(track length, limit), 0 for a track that is not used.
  // E_FAIL for a file that is not a local file of a supported type, has no
  // sound or video (separate pipelines: no stream of the kind it is opened
  // for), or whose streams could not be decoded; a separate pipeline that
  // fails marks its track ended.
  HRESULT Open(const char* videoPath, const char* audioPath, int width, int height, int pcmTypeMask,
               int* videoFound, int* audioFound, DWORD* videoLimitMs, DWORD* audioLimitMs);
  // Starts the pipeline or pipelines; the job does not get the streams that are off.
  HRESULT Run(int videoOff, int audioOff);
  // Stops every pipeline; no callback stays blocked.
  void Stop();
  // On WM_GRAPHNOTIFY with its lParam: takes that pipeline's events; 1 when
  // every track of the layout has ended (end of the source or an error).
  int HandleGraphEvent(LPARAM instance);
  // Ends both tracks at their current positions.
  void StopNow();
  // Pictures that start before `ms` are not handed to the job; releases a
  // video callback that waits for the job.
  void SetNextDue(DWORD ms);

  // Stream numbers (-1 when absent) and lengths in milliseconds.
  static HRESULT GetDuration(const char* file, int* videoStream, DWORD* videoMs, int* audioStream,
                             DWORD* audioMs);
  // The pipeline's error text when HandleGraphEvent ended the tracks because of one.
  std::string ErrorText() const;
  // The first warning of the source's demuxer (a damaged file), empty when none.
  std::string WarningText() const;
  // The source gave less than it announced: it ended with an error or a
  // demuxer warning, or its tracks ended well before the length it announced
  // (a damaged index, a truncated file).  Never after StopNow.
  bool Shortened() const;
  // 0, 1 or 2 as WM_CONV_LIMIT carries it.
  int Cause() const { return cause_; }
  int WindowsMedia() const { return windowsMedia_; }
  int Layout() const { return layout_; }
  bool VideoEnded() const { return videoEnded_; }
  bool AudioEnded() const { return audioEnded_; }

private:
  // One pipeline: filesrc ! decodebin and a branch per stream it exposes.
  struct Graph {
    CMediaSource* source = nullptr;
    int instance = 0;  // its notify instance: GraphBoth, GraphVideo or GraphAudio
    _GstElement* pipeline = nullptr;
    _GstElement* decoder = nullptr;
    bool wantVideo = false, wantAudio = false;  // streams to link
    bool tapVideo = false, tapAudio = false;    // streams that reach the job (else only consumed)
    std::int64_t videoPixels = 0;               // of one source picture
    bool videoLinked = false, audioLinked = false;  // guarded by branchLock_
    int state = 0;                                  // 2 while running
    std::deque<_GstMessage*> events;                // ends and errors, guarded by eventLock_
    // The header packets of ffmpeg's Vorbis inside AVI, which the demuxer
    // hands over without them; empty for every other sound.
    std::vector<std::vector<std::uint8_t>> vorbisHeaders;
  };

  HRESULT buildGraphBoth(const std::string& file, DWORD* videoLimitMs, DWORD* audioLimitMs,
                         int* videoFound, int* audioFound);
  HRESULT buildGraphVideo(const std::string& file, DWORD* videoLimitMs, int* videoFound);
  HRESULT buildGraphAudio(const std::string& file, DWORD* audioLimitMs, int* audioFound);
  HRESULT preroll(Graph& g, const std::string& file);
  HRESULT runGraph(Graph& g);
  Graph* graphOf(LPARAM instance);
  void padAdded(Graph& g, _GstPad* pad);
  // One decoded picture as the video branch delivers it: its format (a
  // negative height for top-down rows), and its BGR rows or its three 4:2:0
  // planes.
  struct SourcePicture {
    VIDEOINFOHEADER format{};
    bool yuv = false;
    const BYTE* planes[3] = {};
    int strides[3] = {};
  };
  // What becomes of a picture that arrives.
  enum class Arrival { Ends, Passes, HandOver };
  // A picture reaches the video branch, before any conversion: drops those
  // the job will not take, so that only pictures due are converted.
  int videoAhead(_GstPad* pad, _GstBuffer* buffer);
  void videoSample(_GstAppSink* sink);
  // The steps of one picture: its times and the limit, the hand-over of a
  // due picture to the job, and the pacing against the sound after it.
  Arrival videoArrives(REFERENCE_TIME* start, REFERENCE_TIME* end, bool* zeroLimit);
  void videoHandOver(const SourcePicture& pic, REFERENCE_TIME start, REFERENCE_TIME end,
                     bool zeroLimit);
  void videoPaced(REFERENCE_TIME start, bool zeroLimit);
  void audioBuffer(BYTE* pcm, long length, const WAVEFORMATEX* format, REFERENCE_TIME start,
                   REFERENCE_TIME end);
  void endVideo(bool atSourceEnd = false);
  DWORD reachedMs() const;
  void endAudio();
  void postLimit();
  void trackEos(bool video);
  int busMessage(_GstMessage* msg);
  void keepDemuxerWarning(_GstMessage* msg);
  void stopWatch();

  friend struct MediaSourceGlue;

  HWND owner_;
  IConvertJob* job_;
  int layout_ = 0;
  int windowsMedia_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<BYTE> frameBuffer_;

  Graph graphs_[2];        // the single or the video pipeline, then the sound pipeline
  std::mutex branchLock_;  // pad-added runs on the decoders' threads
  int pcmTypeMask_ = 0;

  std::atomic<std::int64_t> videoRate_{3}, audioRate_{3};
  std::atomic<std::int64_t> videoTime_{0}, prevVideoStart_{0}, audioTime_{0};
  std::atomic<DWORD> videoLimit_{0}, audioLimit_{0};
  std::atomic<std::int64_t> nextDue_{0};
  std::atomic<bool> videoConnected_{false}, audioConnected_{false};
  std::atomic<bool> videoEnded_{false}, audioEnded_{false};
  std::atomic<bool> limitPosted_{false};
  std::atomic<int> cause_{0};
  std::atomic<bool> videoOff_{false}, audioOff_{false};
  std::atomic<bool> notify_{false};
  std::atomic<bool> stopping_{false};
  vy::Event frameEvent_, videoEvent_, audioEvent_;

  std::unique_ptr<vy::Thread> watch_;
  vy::Event watchQuit_{true, false};

  std::mutex eventLock_;

  mutable std::mutex errorLock_;
  std::string errorText_;
  std::string warningText_;
  std::atomic<std::int64_t> videoReach_{0};  // end of the last picture seen, 100 ns

  // A picture the video branch let through to be handed over, decided before
  // its conversion; the branch's one streaming thread sets and takes it.
  struct Admitted {
    bool valid = false;
    bool zeroLimit = false;
    REFERENCE_TIME start = 0, end = 0;
  };
  Admitted admitted_;
  std::atomic<bool> running_{false};  // Run started the pipelines: pictures are decided early
};
