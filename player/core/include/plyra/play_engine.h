// CPlayEngine: everything a playing movie needs.  It owns the movie reader
// with its buffer-control thread, the video decoder, the audio decoder (a
// QCELP TAudioCodec or the MP3 codec TMP3Codec), the wave output, the QCELP
// codec object and the power guard; it moves samples from the reader into
// the decoders' rings when the reader asks, advances the video clock by the
// duration of every sound block that finishes playing, computes the level
// meter and pauses, resumes and stops all parts together.
//
// Every operation runs on the thread that owns the owner window (the
// interface thread), except the MP3 PCM callback, which reads the engine's
// audio codec and wave output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/message.h>
#include <platform/types.h>
#include <qpl/qpl.h>
#include <tonmere/wave_types.h>

#include "plyra/level_meter.h"
#include "plyra/movie_info.h"

class FMP4Read;
class TVDecThread;
class TAudioCodec;
class TAudioIO;
namespace tonmere {
class WaveSystem;
}

namespace plyra {

class CPowerGuard;

// Window messages of the engine's traffic (owner window).
constexpr UINT WM_MP4R_THIRD = 1726;
constexpr UINT WM_MP4R_BUFFERSET = 1727;
constexpr UINT WM_MP4R_DECSTOP = 1728;
constexpr UINT WM_PLAY_WAVEDONE = 2113;

// Codec mode bytes handed to the audio coder.
constexpr int kModeQcelpHalfFixed = 0x82;
constexpr int kModeQcelpFullFixed = 0x92;
constexpr int kModeQcelpHalfVariable = 0xA2;
constexpr int kModeQcelpFullVariable = 0xB2;
constexpr int kModeMp3Mpeg1 = 0xC2;
constexpr int kModeMp3Mpeg2 = 0xD2;

// Audio modes of FMP4Read::GetAudioMode besides 0..3 and MP3 header words.
constexpr int kAudioNone = -1;
constexpr int kAudioUnknown = -4;

// The transfer buffer of every refill: 64 KB, grown for a movie whose
// largest video sample is bigger, but never past the decoder's ring.
constexpr std::size_t kTransferBytes = 65536;

class CPlayEngine {
public:
  CPlayEngine();
  ~CPlayEngine();  // Close()
  CPlayEngine(const CPlayEngine&) = delete;
  CPlayEngine& operator=(const CPlayEngine&) = delete;

  // The view's window (notify window of the reader, decoder and wave
  // output) and the window the decoder draws on.
  void SetOwnerWindow(HWND owner) { owner_ = owner; }
  HWND OwnerWindow() const { return owner_; }
  void SetDisplayWindow(HWND display) { display_ = display; }
  void SetMoviePath(const std::string& path) { moviePath_ = path; }
  const std::string& MoviePath() const { return moviePath_; }
  MovieFileInfo& FileInfo() { return fileInfo_; }

  // Makes the wave output on the owner window (once); the second form plays
  // through the given wave devices.
  bool CreateAudioIO();
  bool CreateAudioIO(std::shared_ptr<tonmere::WaveSystem> system);

  // -10 structure check failed, -9 the reader cannot open the file, else
  // FMP4Read::SearchMOOV (negative: not a playable movie).
  int CheckFile();
  // 1 playing, 0 failed (a message box said why; the engine is idle).
  int Open();
  // 1 started (or already running), 0 the audio cannot be played.
  int StartDecoders(int play);
  // Stops and frees the codec, wave device, decoder and time table.  With
  // dispatchNotices the owner's queued notices are then handled through the
  // drain set with SetNoticeDrain; without, they are discarded.
  void StopDecoders(bool dispatchNotices = true);
  void Refill();
  void FillBuffers();
  bool IsFinished();
  int CheckEnd();
  // One finished sound block: advances the clock, computes the level (when
  // *scale is not negative) and hands the block back.  False when nothing
  // was done.
  bool OnBlockDone(WAVEHDR* block, int* level, int* scale);
  void TogglePause();
  void GetDisplayIncrement(unsigned long* ticks, unsigned long* resolution);
  int SelectQcelpObject(int audioMode);
  void Stop();
  void Close();

  // The messages of the owner window that are the engine's own (refill
  // request, wave block done, wave error).  True when handled.
  bool HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // How the owner's queued messages are handled while stopping (a message
  // window's pump, the GUI's event processing).
  void SetNoticeDrain(std::function<void()> drain) { drain_ = std::move(drain); }

  bool running() const { return running_ != 0; }
  bool paused() const { return paused_ != 0; }
  int audioMode() const { return audioMode_; }
  int mp3SampleRate() const { return mp3Rate_; }
  int mp3Channels() const { return mp3Channels_; }
  int levelHold() const { return meter_.levelHold(); }
  LevelMeter& levelMeter() { return meter_; }
  // Milliseconds the sound clock has advanced since the start.
  std::uint64_t clockMs() const { return clockMs_; }
  unsigned finishedBlocks() const { return finishedBlocks_; }
  TAudioIO* audioIO() const { return audioIO_; }
  TAudioCodec* audioCodec() const { return codec_; }
  TVDecThread* decoder() const { return decoder_; }
  FMP4Read* reader() const { return reader_; }

  // The engine whose audio codec and wave output the MP3 PCM callback
  // feeds (the last one constructed; one per program).
  static CPlayEngine* Current();

private:
  bool startAudio(int mode);
  void freeTimeTable();
  void releaseQcelp();
  void clockStep(const WAVEHDR* block);
  bool mp3Decoded();

  HWND owner_ = nullptr;
  HWND display_ = nullptr;
  std::string moviePath_;
  MovieFileInfo fileInfo_;
  int magnification_ = 1;
  IQPLPvCodec* qpl_[4] = {nullptr, nullptr, nullptr, nullptr};
  TVDecThread* decoder_ = nullptr;
  int lastQueueCount_ = 0;
  TAudioCodec* codec_ = nullptr;
  TAudioIO* audioIO_ = nullptr;
  FMP4Read* reader_ = nullptr;
  std::unique_ptr<CPowerGuard> power_;
  int running_ = 0;
  int playMode_ = 0;
  int paused_ = 0;
  int playFlag_ = 0;
  int audioMode_ = kAudioNone;
  std::vector<unsigned long> timeTable_;
  int mp3Rate_ = 0;
  int mp3Channels_ = 0;

  unsigned finishedBlocks_ = 0;
  std::uint64_t samplesPlayed_ = 0;  // sound clock, exact
  std::uint64_t clockMs_ = 0;
  LevelMeter meter_;
  std::vector<char> transfer_;
  std::function<void()> drain_;
};

}  // namespace plyra
