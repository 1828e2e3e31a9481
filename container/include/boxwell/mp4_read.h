// FMP4Read: opens a phone movie (.qvz), checks it, loads the sample tables of
// its tracks and hands out whole samples; an optional buffer-control thread
// asks the owner window to refill its buffers.
//
// Every size, count and offset in the file is treated as untrusted: tables
// are bounded by their boxes, copies by their destinations, and malformed
// files end in a result code.
//
// The reader itself is not thread-safe: with a control thread the owner
// reads between StartBufferSet and EndedBufferSet, holding the reader's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/thread.h"
#include "platform/types.h"

struct MP4VideoESInfo {
  int width;
  int height;
};

// The QCELP values of the audio decoder information block.
struct QCelpHeader {
  std::uint16_t avgBitsPerSec;
  std::uint16_t packetSize;
  std::uint16_t blockSize;
  std::uint16_t samplingRate;
  std::uint16_t sampleSize;
  std::uint32_t numRates;
};

namespace boxwell {
class OwnedMutex;

// Results of the reader's calls, one set per kind of call.
enum FileOpenResult : int {  // ReadFileOpen
  kFileOk = 0,
  kFileNoPath = -1,
  kFileCannotOpen = -2,  // missing, unreadable or not a plain file
  kFileAlreadySet = -3,
};
enum MoovSearchResult : int {  // SearchMOOV
  kMoovFound = 1,
  kMoovNone = -1,         // the file ends before a moov
  kMoovShortFile = -2,    // shorter than the file type box, or a cut box header
  kMoovNotOurBrand = -4,  // not isom with mp41
  kMoovReadFailed = -5,
  kMoovMalformed = -7,  // or no usable handler
  kMoovBadTopBox = -8,  // a top-level box size that cannot be walked
  kMoovNoFile = -9,
};
enum ReadResult : int {  // SearchUUID, ReadMOOV and the getters that fill a record
  kReadOk = 0,
  kReadFailed = -1,
};
enum StreamResult : int {  // GetVideoBuf, GetAudioBuf (besides byte counts)
  kStreamNoRoom = 0,       // the next sample does not fit (audio: no frames asked or no file)
  kStreamEnded = -1,
  kStreamNoFile = -2,  // GetVideoBuf
};
enum AudioModeInfo : int {  // GetAudioMode (besides 0..3 and MP3 header words)
  kAudioNone = -1,
  kAudioUnknown = -4,
};
enum VideoTimesResult : int {  // GetVideoOffset, GetVideoSttsSampleDelta
  kVideoNone = -1,             // no video (or an offset outside the file, no table given)
  kVideoNoTimes = -2,          // an empty time-to-sample table
};
enum CtrlThreadResult : int {  // CreateCtrlThread
  kCtrlOk = 0,
  kCtrlNoMutex = -1,
  kCtrlNoThread = -2,  // cannot be started, or already created
};
enum HandOverResult : int {  // StartBufferSet, StartDecStopCheck
  kHandOverHeld = 0,         // the owner now holds the lock (or there is no control thread)
  kHandOverDone = 1,         // nothing left to do: the streams have ended, or the reader stops
};
enum DebugResult : int {  // DebugFileOpen and the dumps
  kDebugOk = 0,
  kDebugNoLog = -1,  // no path, no log open, or no such track
  kDebugCannotOpen = -2,
};
}  // namespace boxwell

class FMP4Read {
public:
  static constexpr int kTrackSlots = 8;

  explicit FMP4Read(HWND owner);
  ~FMP4Read();
  FMP4Read(const FMP4Read&) = delete;
  FMP4Read& operator=(const FMP4Read&) = delete;

  // 0 ok; -1 null path; -2 cannot open; -3 a file is already set.
  int ReadFileOpen(const char* path);
  // A caller's open descriptor, never closed by the reader.
  int SetMovieFileHandle(int fd);

  // Reads the property strings; 0, or -1 without a file.
  int SearchUUID();
  // 1 found and valid; -2 short header; -4 not isom/mp41; -1 end of file
  // before a moov; -8 a top-level box size that cannot be walked (0, below 8
  // or 64-bit); -5 read failure; -7 the moov is malformed or has no usable
  // handler.  No file: -9.
  int SearchMOOV();
  // 0 ok; -1 a used track lacks a table or its tables are malformed.
  int ReadMOOV();

  // -1 no audio; 0..3 QCELP mode; an MP3 frame header word; -4 unknown.
  int GetAudioMode();
  // 1 audio only, 2 video only, 3 both, 0 none.
  int GetWriteTrak();
  int GetVideoESInfo(MP4VideoESInfo* info);
  int GetDecoderConfigDes(int video, unsigned* bufferSizeDB, unsigned* maxBitrate, unsigned* avgBitrate);
  // Video sample durations in 90 kHz ticks (converted when the track uses
  // another timescale); the table holds GetVideoSttsSampleCount entries,
  // never more than the track has samples, and no track has more samples
  // than its file can hold.
  unsigned GetVideoSttsSampleCount();
  int GetVideoSttsSampleDelta(unsigned* table);
  unsigned GetVideoDuration();  // ms
  unsigned GetAudioDuration();  // ms
  // The largest video sample, the largest audio frame (-1 without audio);
  // neither is larger than the file.
  int GetMaxVideoBufferSize();
  int GetAudioFrameSize();
  // Property strings, NUL-terminated and cut to bufLen - 1 bytes; the length
  // of the whole string is returned.
  int GetUdatTITL(char* buf, int bufLen);
  int GetUdatATHR(char* buf, int bufLen);
  int GetUdatMEMO(char* buf, int bufLen);
  int GetUdatCPRT(unsigned short* language, char* buf, int bufLen);
  int GetQClepHeader(QCelpHeader* header);
  // File offset of the first video sample starting at or after ms; -1 no
  // video or the sample lies outside the file, -2 empty stts.
  long long GetVideoOffset(unsigned ms);
  // The video decoder information (the stream headers kept in the esds):
  // copies min(len, size) bytes and returns its size; -1 without video.
  int GetVideoDecoderInfo(unsigned char* buf, int len);

  // Whole video samples that fit in len bytes: bytes copied; 0 when the next
  // sample alone does not fit (the stream stays where it is: ask again with
  // GetMaxVideoBufferSize bytes of room); -1 once the stream has ended; -2
  // no file.  0 never means the end.
  int GetVideoBuf(char* buf, int len);
  // At most `frames` whole audio frames (buf holds frames x
  // GetAudioFrameSize): bytes copied; 0 for frames 0 or no file; -1 ended.
  int GetAudioBuf(char* buf, int frames);

  // Buffer-control thread.
  void SetMSG(unsigned refillMsg, unsigned checkMsg, unsigned third);
  int CreateCtrlThread();
  void StartCtrlThread();
  int StartBufferSet();
  void EndedBufferSet();
  int StartDecStopCheck();
  void EndedDecStopCheck();

  // Diagnostics written to a text log.
  int DebugFileOpen(const char* path);
  int ReadMOOVDebug();
  int DebugOutMOOV(int brief);
  int DebugTBLCheck(int video);

  // Hooks for tests of the control thread: the sleep it uses between its
  // tries (default vy::Sleep).
  void SetSleepHook(void (*sleepFn)(DWORD ms)) { sleep_ = sleepFn ? sleepFn : &vy::Sleep; }

private:
  struct Track;
  struct MoovWalk;
  struct Stream {
    int slot = kTrackSlots;
    std::atomic<bool> ended{true};
    std::uint64_t pos = 0;
    std::size_t entry = 0;
    std::uint32_t chunk = 0;
    std::uint32_t left = 0;
    std::uint32_t sample = 0;
    std::uint32_t total = 0;
  };

  int readProperties(const std::uint8_t* p, std::size_t n);
  int parseMoov(bool load);
  int checkTables();
  void startStream(Stream& s, int slot);
  bool nextChunk(Stream& s, const Track& t);
  // Bytes read (0: the stream has ended), or kTooBig when the next sample
  // alone is larger than maxBytes.
  static constexpr long long kTooBig = -1;
  long long readSamples(Stream& s, char* buf, std::uint64_t maxBytes, std::uint64_t maxSamples);
  std::size_t readAt(std::uint64_t pos, void* buf, std::size_t n);
  int firstSlot(int kind) const;
  void ctrlCycle();
  void log(const char* fmt, ...);
  int copyString(const std::string& s, bool have, char* buf, int len) const;

  HWND owner_;
  int fd_ = -1;
  bool ownsFile_ = false;
  std::uint64_t fileSize_ = 0;

  std::vector<std::uint8_t> moov_;
  bool moovFound_ = false;
  std::uint32_t movieTimescale_ = 0, movieDuration_ = 0;
  std::unique_ptr<Track[]> tracks_;
  int trackCount_ = 0;
  bool parsed_ = false;

  std::uint8_t mp3Header_[4] = {};
  int audioFrameSize_ = 1;
  int maxVideoSample_ = 0;
  MP4VideoESInfo videoInfo_{0, 0};

  std::string titl_, cprt_, athr_, memo_;
  bool haveTitl_ = false, haveCprt_ = false, haveAthr_ = false, haveMemo_ = false;

  Stream audio_, video_;

  // control thread
  std::unique_ptr<boxwell::OwnedMutex> mutex_;
  std::unique_ptr<vy::Thread> thread_;
  std::atomic<bool> refillPending_{false}, checkPending_{false}, stop_{false};
  std::atomic<int> threadState_{0};
  unsigned refillMsg_ = 0, checkMsg_ = 0, thirdMsg_ = 0;
  DWORD interval_ = 100;
  void (*sleep_)(DWORD) = &vy::Sleep;

  std::FILE* log_ = nullptr;
};

FMP4Read* FMP4ReadCreate(HWND owner);
void FMP4ReadDestroy(FMP4Read* r);
