// CConvertJob: one conversion.  Ties the media source of the input file to
// the video encoder and its frame buffer, the QCELP audio coder and the movie
// writer; deleting the job finishes the movie.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kobalt/convert_job_if.h"
#include "kobalt/job.h"
#include "kobalt/settings.h"
#include "platform/message.h"

class FMP4Write;
class TAudioCodec;
class TFrameBuffer;
class TVEncThread;
struct IQPLPvHrCodec;
struct IQPLPvFrCodec;

namespace kobalt {

// The media source as the job drives it (the pipeline over the input file).
class JobSource {
public:
  virtual ~JobSource() = default;
  virtual HRESULT Open(const char* videoPath, const char* audioPath, int width, int height,
                       int pcmTypeMask, int* videoFound, int* audioFound, DWORD* videoLimitMs,
                       DWORD* audioLimitMs) = 0;
  virtual HRESULT Run(int videoOff, int audioOff) = 0;
  virtual void Stop() = 0;
  virtual int HandleGraphEvent(LPARAM instance) = 0;
  virtual void StopNow() = 0;
  virtual void SetNextDue(DWORD ms) = 0;
  virtual std::string ErrorText() const = 0;
  // The first warning of the source's demuxer.
  virtual std::string WarningText() const { return {}; }
  // The source gave less than it announced (see CMediaSource::Shortened).
  virtual bool Shortened() const { return false; }
};
using SourceMaker = std::function<std::unique_ptr<JobSource>(HWND owner, IConvertJob* job)>;
// The GStreamer media source.
std::unique_ptr<JobSource> makeMediaSource(HWND owner, IConvertJob* job);

// Cuts PCM into 20 ms blocks (320 bytes of 8 kHz 16-bit mono), codes each
// to one QCELP packet and writes it as an audio sample.
class CPcmPacketizer {
public:
  CPcmPacketizer(TAudioCodec* coder, FMP4Write* writer, std::mutex* writerLock);
  // 0, or -1 when a block could not be coded.
  int FeedAudioPcm(const BYTE* pcm, long length);
  int held() const { return held_; }
  long samplesWritten() const { return written_; }

private:
  int codeBlock(const BYTE* block);
  TAudioCodec* coder_;
  FMP4Write* writer_;
  std::mutex* lock_;
  std::vector<BYTE> block_;
  int held_ = 0;
  long written_ = 0;
};

class CConvertJob : public ConversionJob, public IConvertJob {
public:
  // result: 0, E_FAIL, or the writer's open failure (-1, -2, -3).
  CConvertJob(HWND owner, const JobParams& params, HRESULT* result, int* hasVideo, int* hasAudio,
              SourceMaker makeSource = {});
  ~CConvertJob() override;
  CConvertJob(const CConvertJob&) = delete;
  CConvertJob& operator=(const CConvertJob&) = delete;

  // ConversionJob (the dialog's thread)
  DWORD overallDuration() const override { return overall_; }
  int DrainVideoOutput() override;
  void FrameConverted() override;
  int HandleGraphEvent(LPARAM instance) override;
  void StopNow() override;
  bool graphRunning() const override { return running_; }
  std::string setupWarning() const override { return warning_; }
  std::string endError() const override;
  void finish() override { stopJob(); }
  bool movieWritten() const override { return movieWritten_; }
  bool sourceShortened() const override { return shortened_; }

  // IConvertJob (the media source's threads)
  int FeedVideoFrame(BYTE* frame, VIDEOINFOHEADER* format, REFERENCE_TIME start, REFERENCE_TIME end,
                     REFERENCE_TIME gap) override;
  int PutAudio(BYTE* pcm, long length) override;
  void TrackEnded(int isVideo, DWORD endMs) override;

  // For tests and tools.
  int videoSamples() const { return videoSamples_; }
  int pendingFrames() const { return pending_; }
  bool videoEndWritten() const { return videoEndWritten_; }

private:
  HRESULT setup(const JobParams& p, int* hasVideo, int* hasAudio);
  void stopJob();
  void finishWriterAndSource();
  void writeVideoEnd();
  void closeVideo();
  DWORD nextDueMs(int interval) const;

  DWORD overall_ = 0;
  DWORD videoLimit_ = 0, audioLimit_ = 0;
  DWORD codedPos_ = 0;
  std::atomic<std::uint32_t> videoEndTime_{0};
  HWND owner_;
  std::string paramPath_;
  TVEncThread* encoder_ = nullptr;
  TAudioCodec* audio_ = nullptr;
  FMP4Write* writer_ = nullptr;
  TFrameBuffer* frames_ = nullptr;
  int packetSize_ = 0;
  std::unique_ptr<CPcmPacketizer> packetizer_;
  IQPLPvHrCodec* half_ = nullptr;
  IQPLPvFrCodec* full_ = nullptr;
  long long summedIntervals_ = 0;
  std::atomic<std::int64_t> refTime_{0};
  bool started_ = false;
  bool running_ = false;
  bool firstIVopSeen_ = false;
  int increment_ = 1001, resolution_ = 30000;
  int hasVideo_ = 0, hasAudio_ = 0;
  std::unique_ptr<JobSource> source_;
  SourceMaker makeSource_;
  double highestSourceRate_ = 0;
  REFERENCE_TIME lastGap_ = 0;  // distance of the two source pictures before the last one
  // The interval asked for from the source's picture distance, and that
  // distance (100 ns); 0 while the encoder chooses its own.
  std::atomic<int> sourceInterval_{0};
  std::atomic<REFERENCE_TIME> sourceDistance_{0};
  int defaultInterval_ = -1;
  int width_ = 0, height_ = 0;
  std::mutex writerLock_;    // every call into the writer
  bool endPending_ = false;  // under writerLock_
  std::atomic<int> pending_{0};
  std::atomic<bool> quitting_{false};
  bool videoEndWritten_ = false;  // under writerLock_
  bool soundEnded_ = false;       // under writerLock_
  bool videoEndWaits_ = false;    // the video ended before the sound; under writerLock_
  int videoSamples_ = 0;
  std::vector<unsigned char> piece_;
  std::string warning_;
  std::string endError_;  // kept from the source when it is released
  bool shortened_ = false;
  bool movieWritten_ = false;
  std::string prop_[4];  // the property texts the writer points to
};

std::unique_ptr<JobFactory> makeConversionJobFactory(SourceMaker makeSource = {});

}  // namespace kobalt
