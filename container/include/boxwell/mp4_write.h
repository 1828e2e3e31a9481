// FMP4Write: writes one phone movie (.qvz) while it is being coded.
//
// Samples arrive one by one through WriteMDAT, are gathered into chunks in a
// ring of six slots and appended to a private temporary media file.  The
// sample tables grow in memory.  Destroying the writer writes ftyp, the
// property and caption boxes and the moov at the start of the output file and
// copies the media data behind them as the mdat.
//
// The writer has no lock: the caller serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/types.h"

// Byte ranges of the property box ("brif"); nothing in the suite sets them.
struct BRIF {
  std::uint32_t reserved;  // not read
  std::uint32_t count;     // 0..4
  std::uint32_t start[4];  // ms; 0xFFFFFFFF = from the beginning
  std::uint32_t end[4];    // ms
};

// Places (wParam) and kinds (lParam) of the writer's failure notices.
namespace boxwell {
enum WriterNoticePlace : int {
  kPlaceNone = 0,         // tables, slots and memory
  kPlaceAudioChunk = 9,   // writing an audio chunk (both tracks)
  kPlaceVideoChunk = 10,  // writing a video chunk (both tracks)
  kPlaceVideoData = 11,   // writing video data (video only)
  kPlaceAudioData = 12,   // writing audio data (audio only)
  kPlaceMediaCopy = 13,   // copying the media data behind the boxes, or naming the movie
  kPlaceMoov = 14,        // writing the boxes (or a movie without samples)
  kPlaceCaption = 20,     // writing the caption markup
};
enum WriterNoticeKind : int {
  kKindTableOver = 1,       // a table is full, a sample does not fit, no memory
  kKindSlotBusy = 9,        // a ring slot is still in use
  kKindWriteFailed = 11,    // a file write failed (or nothing could be written)
  kKindCaptionFailed = 12,  // writing the caption markup failed
  kKindNoStsz = 21,
  kKindNoStco = 22,
  kKindNoStts = 23,
  kKindNoStsc = 24,
};

// Results of the writer's calls, one set per call: 0 success, small positive
// codes for a call refused in the current state, negative codes for failures.
enum WriteResult : int {  // WriteMDAT
  kWriteOk = 0,
  kWriteVideoNotSelected = 1,  // a video sample while only audio is selected
  kWriteAudioNotSelected = 2,  // an audio frame while only video is selected
  kWriteNoMediaFile = 3,       // the temporary media file is not open
  kWriteTrackEnded = 9,        // that track has already ended
  kWriteNotAnEnd = 10,         // len 0 with a type that does not end the track
  kWriteInFailure = -1,        // an earlier failure; the sample is lost
  kWriteSttsFull = -3,         // video time-to-sample table full
  kWriteStszFull = -4,         // video sample size table full
  kWriteSlotFull = -7,         // a sample does not fit its slot, or a chunk table is full
  kWriteVideoRefused = -10,    // a video sample longer than a slot (or no slots); audio frame sizes full
  kWriteAudioRefused = -11,    // an audio frame longer than a slot (or no slots)
};
enum OpenResult : int {
  kOpenOk = 0,
  kOpenNoMediaFile = -1,  // the temporary media file is missing
  kOpenNoName = -2,
  kOpenCannotCreate = -3,  // or a file is already set
};
enum AudioModeResult : int {
  kAudioModeOk = 0,
  kAudioModeUnknownMpeg = -1,  // an MP3 header word of an MPEG version we do not carry
  kAudioModeBad = -2,
};
// The settings calls (SetMovieFileName, SetFlushConfig, SetTelop, SetBRIF, ...).
enum SettingResult : int {
  kSettingOk = 0,
  kSettingRefused = -1,
};

}  // namespace boxwell

class FMP4Write {
public:
  static constexpr int kSlots = 6;  // the ring's first slots; it grows when a track runs ahead
  static constexpr std::size_t kTableCapacity = 60000;
  static constexpr int kDecInfoLen = 29;
  static constexpr int kMaxDecInfoLen = 104;  // keeps every descriptor length in one byte
  static constexpr int kQcelpInfoLen = 162;

  explicit FMP4Write(HWND owner);
  ~FMP4Write();
  FMP4Write(const FMP4Write&) = delete;
  FMP4Write& operator=(const FMP4Write&) = delete;

  // Output file: a path (opened by Open) or a caller's open descriptor (never
  // closed by the writer).
  int SetMovieFileName(const char* path);
  int SetMovieFileHandle(int fd);
  void SetMSG(unsigned msg);
  // 0 ok; -1 the temporary media file is missing; -2 no name; -3 the file
  // cannot be created (no such folder, no right to write there, not a plain
  // file) or a file is already set.  A named movie is written beside its name
  // and replaces an older file of that name only when it is complete.
  int Open();

  // 0..3: QCELP 6.8K fixed, 14K fixed, 6.8K variable, 14K variable; else an
  // MP3 frame header word.  0 ok, -1 unknown MPEG version, -2 bad value.
  int SetAudioMode(int mode);
  int SetDecoderConfigDes(int video, unsigned bufferSizeDB, unsigned maxBitrate, unsigned avgBitrate);
  int SetAudioConstValue(int frameBytes, int frameTicks);
  // 1 audio only, 2 video only, 3 both.
  void SetWriteTrak(int tracks);
  // 0 ok; -1 when framesPerAudioChunk < 1, a size is negative or memory is
  // short (no slot buffer is then kept).
  int SetFlushConfig(int unused1, int unused2, int framesPerAudioChunk, int unused4, int videoSlotBytes,
                     int audioSlotBytes);
  // The writer keeps these pointers; the caller keeps the strings alive.
  void SetUdatTITL(const char* s);
  void SetUdatCPRT(const char* s);
  void SetUdatATHR(const char* s);
  void SetUdatMEMO(const char* s);
  // kind 0: audio in input ticks of 1/scale s; kind 1: video resolution;
  // kind 2: audio in its own rate.
  void SetTimeScale(unsigned scale, int kind);

  // video: nonzero for a video sample.  type (video): 0 sync, 1 non-sync,
  // 2 sync and last, 3 last; audio: 0 (2 = last).  len 0 with type >= 2 ends
  // the track (time = the video end time).
  int WriteMDAT(int video, const unsigned char* data, int len, unsigned time, int type);

  // Caption markup copied into the caption box (len <= 0 clears it).
  int SetTelop(int len, const char* markup);
  int SetBRIF(const BRIF* ranges);

  // Finishes the movie (also done by the destructor; later calls do nothing).
  void Close();
  // After Close: true when a complete movie was written (a named one now
  // carries its name); false leaves an older file of that name as it was.
  // A named movie whose writer refused a sample (the failure state) is not
  // given its name; a caller's descriptor still gets what was gathered.
  bool Completed() const { return completed_; }

private:
  struct Slot {
    std::vector<std::uint8_t> vbuf, abuf;
    std::size_t vbytes = 0, abytes = 0;
    int vstate = 0, astate = 0;  // 0 free, 1 filling, 2 closed
    int aframes = 0;
    int vsamples = 0;
  };
  struct SttsPair {
    std::uint32_t count;
    std::uint32_t delta;
  };
  struct StscEntry {
    std::uint32_t firstChunk;
    std::uint32_t samples;
  };
  struct TrackTables {
    std::vector<SttsPair> stts;
    std::uint32_t stszConst = 0;
    std::uint32_t stszCount = 0;
    std::vector<std::uint32_t> stsz;
    std::vector<StscEntry> stsc;
    std::vector<std::uint64_t> stco;  // relative to the media data
    std::vector<std::uint32_t> stss;
  };

  void post(int place, int kind);
  int fail(int code);
  void writeFailed(int place);
  bool bothTracks() const { return trackSel_ == 3; }
  bool slotComplete(const Slot& s) const;
  void writeCompleteSlots();
  void writeSlot(Slot& s);
  bool appendMedia(const std::uint8_t* p, std::size_t n, int place);
  int writeAudio(const unsigned char* data, int len, int type);
  int writeVideo(const unsigned char* data, int len, unsigned time, int type);
  int endTrack(int video, unsigned time);
  void takeDecoderInfo(const std::uint8_t* data, std::size_t n);
  bool advanceVideoSlot(unsigned time);
  int stepSlot(int cur, bool video);
  bool fitSlot(std::vector<std::uint8_t>& buf, std::size_t need, std::size_t limit);
  bool videoPastSlotEnd(unsigned time) const;

  void finalise();
  void finalTableSet();
  void setEndCodeRoom();
  void setDurations();
  bool writeHeader();
  void copyMedia();
  void discardOutput();
  void commitOutput();
  void closeFiles();
  std::uint64_t offsetAtMs(int video, std::uint32_t ms) const;

  // box output; the chunk offsets and range byte counts are filled in once
  // the start of the media data is known
  void putHead(std::vector<std::uint8_t>& b, std::size_t* rangesAt) const;
  void fillRanges(std::vector<std::uint8_t>& b, std::size_t at);
  void putMoov(std::vector<std::uint8_t>& b, std::size_t stcoAt[2]) const;
  void putTrak(std::vector<std::uint8_t>& b, int video, std::size_t* stcoAt) const;
  void putEsds(std::vector<std::uint8_t>& b, int video) const;
  void putTables(std::vector<std::uint8_t>& b, int video, std::size_t* stcoAt) const;
  void qcelpInfo(std::uint8_t* block) const;
  void parseVolSize();

  HWND owner_;
  unsigned msg_ = 0;

  int outFd_ = -1;
  bool ownsOut_ = false;
  long long outStart_ = 0;
  std::string outPath_;
  std::string finalPath_;  // the name the movie takes when complete
  std::string partPath_;   // the file it is written to until then
  std::string partNote_;   // removes that file if the process dies first
  bool completed_ = false;
  int tmpFd_ = -1;
  std::string tmpPath_;

  int trackSel_ = 3;
  bool audioPresent_ = true;  // after the empty-track check
  bool videoPresent_ = true;

  // audio configuration
  int audioMode_ = 0;
  std::uint8_t audioObjectType_ = 0xE1;
  bool audioIsMp3_ = false;
  bool variableAudio_ = false;
  std::uint32_t audioConstSize_ = 1;
  std::uint32_t audioFrameTicks_ = 0;  // input ticks per frame
  std::uint32_t audioTicksPerInput_ = 1;
  std::uint32_t audioTimescale_ = 8000;
  std::uint32_t sampleEntryRate_ = 8000;
  std::uint32_t videoResolution_ = 1;

  std::uint16_t bufferSize_[2] = {0, 0};  // [0] audio, [1] video
  std::uint32_t maxBitrate_[2] = {0, 0};
  std::uint32_t avgBitrate_[2] = {0, 0};

  TrackTables tab_[2];  // [0] audio, [1] video
  std::vector<std::uint32_t> audioChunkFrames_;
  std::uint32_t audioFrames_ = 0;
  std::uint32_t videoSamples_ = 0;
  std::uint32_t pendingDelta_ = 0, pendingCount_ = 0;
  std::uint32_t firstVideoTime_ = 0, lastVideoTime_ = 0;
  bool firstVideo_ = true, firstAudio_ = true;
  bool videoEnded_ = false, audioEnded_ = false;
  bool haveEndTime_ = false;
  std::uint32_t endTime_ = 0;
  std::uint32_t videoChunkNo_ = 0;

  // ring
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);  // from nextWrite_ on, in period order
  bool slotsReady_ = false;
  int curV_ = 0, curA_ = 0, nextWrite_ = 0;
  std::uint64_t vSlotEnd_ = 0;  // end of the video slot's audio period (see videoPastSlotEnd)
  std::uint64_t accFrames_ = 0;
  int framesPerChunk_ = 0;
  int framesInChunk_ = 0;
  std::size_t videoSlotLimit_ = 0, audioSlotLimit_ = 0;

  std::uint64_t mediaBytes_ = 0;  // written after the 8-byte placeholder
  std::uint64_t mdatSize_ = 0;
  std::uint64_t endCodePos_ = 0;  // 0: after all data
  bool endCodeBeforeChunk_ = false;

  std::vector<std::uint8_t> decInfo_;  // kDecInfoLen bytes unless the stream headers are longer
  bool haveDecInfo_ = false;
  int width_ = 0, height_ = 0;

  int failState_ = 0;
  bool reported_ = false;
  bool writeError_ = false;  // a file write failed: the output is discarded
  bool finalising_ = false;
  bool closed_ = false;

  const char* titl_ = nullptr;
  const char* cprt_ = nullptr;
  const char* athr_ = nullptr;
  const char* memo_ = nullptr;
  std::uint32_t brifCount_ = 0;
  std::uint32_t brifStart_[4] = {}, brifEnd_[4] = {}, brifBytes_[4] = {};
  std::vector<char> telop_;
  bool haveTelop_ = false;

  std::uint32_t creationTime_ = 0;
  std::uint32_t audioMdhdDur_ = 0, audioTkhdDur_ = 0;
  std::uint32_t videoMdhdDur_ = 0;
  std::uint32_t movieDur_ = 0;
  std::uint64_t base_ = 0;  // file offset of the first media byte
};

FMP4Write* FMP4WriteCreate(HWND owner);
void FMP4WriteDestroy(FMP4Write* w);
