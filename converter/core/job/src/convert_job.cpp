#include "kobalt/convert_job.h"

#include <algorithm>
#include <cstring>

#include "boxwell/mp4_write.h"
#include "corvane/ring_buffer.h"
#include "kobalt/ids.h"
#include "kobalt/media_source.h"
#include "kobalt/texts.h"
#include "platform/thread.h"
#include "platform/time_units.h"
#include "qpl/qpl.h"
#include "tonmere/audio_codec.h"
#include "vidraft/frame_buffer.h"
#include "vidraft/param_set.h"
#include "vidraft/venc_thread.h"

namespace kobalt {

static_assert(KOBALT_WM_VENC_FRAMECODED == WM_VENC_FRAMECODED);
static_assert(KOBALT_WM_VENC_PARAMERROR == WM_VENC_PARAMERROR);
static_assert(KOBALT_WM_VENC_FRAMELOADED == WM_VENC_FRAMELOADED);
static_assert(kobalt::WM_GRAPHNOTIFY == ::WM_GRAPHNOTIFY);
static_assert(kobalt::WM_CONV_PROGRESS == ::WM_CONV_PROGRESS);
static_assert(kobalt::WM_CONV_LIMIT == ::WM_CONV_LIMIT);

namespace {

constexpr int kBlockBytes = 320;  // 20 ms of 8 kHz 16-bit mono
constexpr int kPcmTypeMask = 0x1000;
constexpr UINT kWriterNotice = WM_MP4W_ERROR;
constexpr int kBufferSeconds = 30;
constexpr DWORD kEncoderStartWaitMs = 10000;  // only a broken encoder thread takes this long

const char* const kNoQcelp = "音声の符号化を準備できませんでした。音声無しで変換します。";

}  // namespace

// ---------------------------------------------------------------- source

namespace {

class GstJobSource : public JobSource {
public:
  GstJobSource(HWND owner, IConvertJob* job) : src_(owner, job) {}
  HRESULT Open(const char* v, const char* a, int w, int h, int mask, int* vf, int* af, DWORD* vl,
               DWORD* al) override {
    return src_.Open(v, a, w, h, mask, vf, af, vl, al);
  }
  HRESULT Run(int videoOff, int audioOff) override { return src_.Run(videoOff, audioOff); }
  void Stop() override { src_.Stop(); }
  int HandleGraphEvent(LPARAM instance) override { return src_.HandleGraphEvent(instance); }
  void StopNow() override { src_.StopNow(); }
  void SetNextDue(DWORD ms) override { src_.SetNextDue(ms); }
  std::string ErrorText() const override { return src_.ErrorText(); }
  std::string WarningText() const override { return src_.WarningText(); }
  bool Shortened() const override { return src_.Shortened(); }

private:
  CMediaSource src_;
};

}  // namespace

std::unique_ptr<JobSource> makeMediaSource(HWND owner, IConvertJob* job) {
  return std::make_unique<GstJobSource>(owner, job);
}

// ---------------------------------------------------------------- packetiser

CPcmPacketizer::CPcmPacketizer(TAudioCodec* coder, FMP4Write* writer, std::mutex* writerLock)
    : coder_(coder), writer_(writer), lock_(writerLock), block_(kBlockBytes) {}

int CPcmPacketizer::codeBlock(const BYTE* block) {
  std::memcpy(block_.data(), block, kBlockBytes);
  const int n = coder_->encodeAudio(reinterpret_cast<char*>(block_.data()), kBlockBytes);
  TRingBuffer* ring = coder_->GetBitBuffer();
  if (n < 0 || !ring || ring->getDataSize() < n) return -1;
  unsigned char packet[64];
  if (n > static_cast<int>(sizeof packet)) {
    ring->skip(n);
    return -1;
  }
  ring->show(reinterpret_cast<char*>(packet), n);
  ring->skip(n);
  std::lock_guard<std::mutex> l(*lock_);
  writer_->WriteMDAT(0, packet, n, 0, 0);
  ++written_;
  return 0;
}

int CPcmPacketizer::FeedAudioPcm(const BYTE* pcm, long length) {
  if (!pcm || length <= 0) return 0;
  if (held_ > 0) {
    const long take = std::min<long>(length, kBlockBytes - held_);
    std::memcpy(block_.data() + held_, pcm, static_cast<size_t>(take));
    held_ += static_cast<int>(take);
    pcm += take;
    length -= take;
    if (held_ == kBlockBytes) {
      std::vector<BYTE> full(block_);
      if (codeBlock(full.data()) != 0) return -1;
      held_ = 0;
    }
  }
  while (length > kBlockBytes) {
    if (codeBlock(pcm) != 0) return -1;
    pcm += kBlockBytes;
    length -= kBlockBytes;
  }
  if (length > 0) {
    std::memcpy(block_.data() + held_, pcm, static_cast<size_t>(length));
    held_ += static_cast<int>(length);
  }
  return 0;
}

// ---------------------------------------------------------------- job

CConvertJob::CConvertJob(HWND owner, const JobParams& params, HRESULT* result, int* hasVideo,
                         int* hasAudio, SourceMaker makeSource)
    : owner_(owner), makeSource_(std::move(makeSource)) {
  if (!makeSource_) makeSource_ = makeMediaSource;
  piece_.reserve(kVEncRingSize);
  int hv = 0, ha = 0;
  const HRESULT r = setup(params, &hv, &ha);
  if (result) *result = r;
  if (hasVideo) *hasVideo = hv;
  if (hasAudio) *hasAudio = ha;
}

CConvertJob::~CConvertJob() { stopJob(); }

HRESULT CConvertJob::setup(const JobParams& p, int* outVideo, int* outAudio) {
  const ConvSettings& s = *p.settings;
  const DWORD logMode = p.encLogMode;
  paramPath_ = s.programFolder + "vy_enc.dat";

  const PictureSize size = pictureSizeOf(s.EncSize);
  width_ = size.width;
  height_ = size.height;
  DWORD bitRate = s.BitRate;
  if (width_ <= 96 && bitRate == kRateDownload) bitRate = kRateDownloadS;

  source_ = makeSource_(owner_, this);
  const int mode = effectiveAudioMode(s.AudioMode);
  videoLimit_ = audioLimit_ = s.ContentsDuration;
  int vf = 0, af = 0;
  HRESULT hr = source_->Open(p.input.c_str(), p.input.c_str(), width_, height_, kPcmTypeMask, &vf,
                             &af, &videoLimit_, &audioLimit_);
  if (hr != 0) {
    source_.reset();
    return hr;
  }
  // A stream that was found but could not be connected has no limit.
  hasVideo_ = vf && videoLimit_ > 0 ? 1 : 0;
  hasAudio_ = af && audioLimit_ > 0 ? 1 : 0;
  if (!hasVideo_) videoLimit_ = 0;
  if (!hasAudio_) audioLimit_ = 0;
  if (videoLimit_ == 0 && audioLimit_ == 0) {
    source_.reset();
    return E_FAIL;
  }
  overall_ = !hasVideo_   ? audioLimit_
             : !hasAudio_ ? videoLimit_
                          : std::max(videoLimit_, audioLimit_);
  videoEndTime_ =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(videoLimit_) * resolution_ / 1000);

  writer_ = new FMP4Write(owner_);
  writer_->SetMovieFileName(p.output.c_str());
  writer_->SetMSG(kWriterNotice);
  const int w = writer_->Open();
  if (w != 0) {
    delete writer_;
    writer_ = nullptr;
    source_.reset();
    return w;
  }

  if (s.audioDisable && hasVideo_ && hasAudio_) hasAudio_ = 0;
  // The input has sound that cannot be taken: the movie would be silent.
  if (af && !hasAudio_ && hasVideo_ && !s.audioDisable) warning_ = cp(kNoQcelp);

  int audioSlot = 0;
  if (hasAudio_) {
    writer_->SetAudioMode(mode);
    void* obj = nullptr;
    HRESULT made;
    if (mode == 0) {
      packetSize_ = 17;
      made = QPLCreateInstance(CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec, &obj);
      half_ = static_cast<IQPLPvHrCodec*>(obj);
    } else {
      packetSize_ = 35;
      made = QPLCreateInstance(CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, &obj);
      full_ = static_cast<IQPLPvFrCodec*>(obj);
    }
    if (made == S_OK && obj) {
      if (full_) {
        writer_->SetDecoderConfigDes(0, 1750, 14000, 14000);
        audio_ = new TAudioCodec(nullptr, 0x91);
        audio_->SetQplObject(full_);
        audioSlot = (kBufferSeconds * 14000 + 63) / 8 + 8;
      } else {
        writer_->SetDecoderConfigDes(0, 850, 6800, 6800);
        audio_ = new TAudioCodec(nullptr, 0x81);
        audio_->SetQplObject(half_);
        audioSlot = (kBufferSeconds * 6800 + 63) / 8 + 8;
      }
      QPLCodecInfo info{};
      static_cast<IQPLPvCodec*>(obj)->GetInfo(&info);
      if (audio_->GetEnabled() == 1) {
        audio_->Resume();
        packetizer_ = std::make_unique<CPcmPacketizer>(audio_, writer_, &writerLock_);
      } else {
        audio_->term();
        delete audio_;
        audio_ = nullptr;
      }
    }
    if (!audio_) {
      // Said, not hidden: the movie will have no sound.
      warning_ = cp(kNoQcelp);
      audioSlot = 0;
      hasAudio_ = 0;
    }
  }

  if (hasVideo_) {
    firstIVopSeen_ = false;
    frames_ = new TFrameBuffer(owner_, width_, height_);
    const int k = width_ >= 176 ? 63 : width_ <= 96 ? 95 : -1;
    const int m = ((static_cast<int>(bitRate) / 8000 + k) * 16) - s.Quality + 2;
    writer_->SetDecoderConfigDes(1, 20480, bitRate, bitRate);
    encoder_ = new TVEncThread(frames_, owner_, nullptr, m, 1, paramPath_.c_str());
    encoder_->SetConverterMode(1);
    encoder_->SetMERange(15);
    encoder_->SetBitRate(static_cast<int>(bitRate));
    if (width_ <= 96) {
      defaultInterval_ = s.Quality == 0 ? 4 : s.Quality == 1 ? 6 : 10;
      encoder_->SetFixFInt(defaultInterval_);
    } else {
      defaultInterval_ = -1;
    }
    if (logMode) encoder_->SetLogMode(static_cast<int>(logMode));
    encoder_->SetPictureSize(width_, height_);
  } else {
    firstIVopSeen_ = true;
  }

  writer_->SetAudioConstValue(packetSize_, 20);
  const int videoSlot = static_cast<int>(static_cast<unsigned>(bitRate) * kBufferSeconds / 8 * 2);
  if (audio_) {
    writer_->SetWriteTrak(encoder_ ? 3 : 1);
    writer_->SetFlushConfig(1, 0, 50, 0, videoSlot, audioSlot);
  } else if (encoder_) {
    writer_->SetWriteTrak(2);
    writer_->SetFlushConfig(1, 1, 1, 0, videoSlot, audioSlot);
  }
  prop_[0] = s.title;
  prop_[1] = s.rights;
  prop_[2] = s.author;
  prop_[3] = s.memo;
  writer_->SetUdatTITL(prop_[0].c_str());
  writer_->SetUdatCPRT(prop_[1].c_str());
  writer_->SetUdatATHR(prop_[2].c_str());
  writer_->SetUdatMEMO(prop_[3].c_str());
  if (audio_) writer_->SetTimeScale(1000, 0);

  summedIntervals_ = 0;
  if (encoder_) {
    encoder_->SetTimeScale(1001, 30000);
    encoder_->GetTimeScale(&increment_, &resolution_);
    if (increment_ <= 0) increment_ = 1001;
    if (resolution_ <= 0) resolution_ = 30000;
    videoEndTime_ =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(videoLimit_) * resolution_ / 1000);
    writer_->SetTimeScale(static_cast<unsigned>(resolution_), 1);
    encoder_->Resume();
    started_ = true;
  }
  *outVideo = hasVideo_;
  *outAudio = hasAudio_;
  if (!encoder_ && !audio_) return 0;  // nothing to code: the dialog ends it

  started_ = true;
  endPending_ = false;
  pending_ = 0;
  const HRESULT run = source_->Run(encoder_ ? 0 : 1, audio_ ? 0 : 1);
  running_ = SUCCEEDED(run);
  return 0;
}

int CConvertJob::FeedVideoFrame(BYTE* frame, VIDEOINFOHEADER*, REFERENCE_TIME start, REFERENCE_TIME,
                                REFERENCE_TIME gap) {
  if (!frames_ || !encoder_) return -1;
  // The encoder takes one picture at a time and the source waits for each to
  // be drained, so it is only ever busy here while its thread is starting.
  // A picture refused then would be lost: the encoder would stamp the first
  // one it takes 0 and every later picture would be timed too early, the
  // video running ahead of its source and of the sound. Wait for it instead.
  const DWORD waitStart = vy::GetTickCount();
  while (!encoder_->IsLoadFrame()) {
    if (quitting_.load() || vy::GetTickCount() - waitStart >= kEncoderStartWaitMs) return 0;
    vy::Sleep(1);
  }
  const int d = encoder_->GetFrameInterval();
  const std::int64_t inc1m = static_cast<std::int64_t>(increment_) * 1000000;
  if (d != 0 && gap > 0) {
    const double sourceRate = static_cast<double>(vy::kRefTimePerSecond) / static_cast<double>(gap);
    const double encoderRate = static_cast<double>(vidraft::kTicksPerSecond) / d;
    highestSourceRate_ = std::max(highestSourceRate_, sourceRate);
    // A slow source's pictures each get the interval to the next one. That
    // distance is the shorter of the last two: after a single long gap (a
    // pause, a damaged stretch) the encoder must not wait as long again, or
    // it would pass over the pictures that follow.
    const REFERENCE_TIME distance = lastGap_ > 0 ? std::min(gap, lastGap_) : 0;
    lastGap_ = gap;
    if (distance > 0 && encoderRate > highestSourceRate_) {
      const int ticks = static_cast<int>((distance * resolution_ / inc1m + 5) / 10);
      encoder_->SetFixFInt(ticks);
      sourceInterval_ = ticks;
      sourceDistance_ = distance;
    } else {
      encoder_->SetFixFInt(defaultInterval_);
      sourceInterval_ = 0;
    }
  }
  encoder_->SetRealFSkip(
      static_cast<int>(((start - refTime_.load()) * resolution_ / inc1m + 5) / 10));
  VIDEOHDR hdr;
  hdr.lpData = frame;
  hdr.dwBufferLength = static_cast<DWORD>(width_ * height_ * 3);
  const int accepted = frames_->loadFrame(&hdr);
  if (accepted == 1) pending_.fetch_add(1);
  return accepted;
}

void CConvertJob::FrameConverted() {
  if (frames_) frames_->loadedFrame();
  if (encoder_) encoder_->setEvent();
}

int CConvertJob::DrainVideoOutput() {
  if (!encoder_) return 1;
  const int next = encoder_->GetFrameInterval();
  summedIntervals_ += next;
  TECIData rec{};
  const bool got = encoder_->GetEncInfo(&rec) != 0;
  // The next picture is due one interval after this picture's own time. The
  // intervals alone miss the steps the encoder takes to follow the source
  // (a source whose pictures start late or pause): the position would then
  // lag, every picture would be fed, each would be timed a whole interval on
  // and the pictures would run ahead of their source.
  if (got && increment_ > 0) summedIntervals_ = rec.time / increment_ + next;
  codedPos_ = static_cast<DWORD>(summedIntervals_ * increment_ * 1000 / resolution_);
  const int result = codedPos_ >= overall_ ? 1 : 0;

  TRingBuffer* ring = encoder_->GetBitBuffer();
  if (got) {
    refTime_ = static_cast<std::int64_t>(rec.time) * vy::kRefTimePerSecond / resolution_;
    if (writer_ && ring && rec.bytes > 0 && ring->getDataSize() >= rec.bytes) {
      // One sample per coded picture, however large.
      piece_.resize(static_cast<size_t>(rec.bytes));
      ring->show(reinterpret_cast<char*>(piece_.data()), rec.bytes);
      ring->skip(rec.bytes);
      if (rec.vopType == 0) firstIVopSeen_ = true;
      if (firstIVopSeen_) {
        std::lock_guard<std::mutex> l(writerLock_);
        writer_->WriteMDAT(1, piece_.data(), rec.bytes, static_cast<unsigned>(rec.time),
                           rec.vopType == 0 ? 0 : 1);
        ++videoSamples_;
      }
    }
    pending_.fetch_sub(1);
  }
  {
    std::lock_guard<std::mutex> l(writerLock_);
    if (endPending_) writeVideoEnd();
  }
  encoder_->setECFlag();
  if (source_) source_->SetNextDue(nextDueMs(next));
  return result;
}

// When the source's next picture is due. The encoder times a picture to the
// nearest tick from the last coded one, so a picture half a tick early is
// coded at the due tick: it is due from there. An interval taken from the
// source's picture distance is that distance rounded to ticks, and may end
// after the next picture (pictures 4 s apart: 119.88 ticks, asked for as
// 120); the next picture is due after the distance itself then, or every
// other picture of a slow source would be passed over.
DWORD CConvertJob::nextDueMs(int interval) const {
  const std::int64_t tick = std::int64_t(increment_) * vy::kRefTimePerSecond / resolution_;
  std::int64_t due =
      std::int64_t(summedIntervals_ - interval) * increment_ * vy::kRefTimePerSecond / resolution_;
  const int fixed = sourceInterval_.load();
  due += fixed > 0 && interval == fixed
             ? std::min<std::int64_t>(interval * tick, sourceDistance_.load())
             : interval * tick;
  due -= tick / 2;
  return due > 0 ? static_cast<DWORD>(due / vy::kRefTimePerMs) : 0;
}

void CConvertJob::writeVideoEnd() {
  if (videoEndWritten_ || !writer_) return;
  writer_->WriteMDAT(1, nullptr, 0, videoEndTime_.load(), 2);
  videoEndWritten_ = true;
  endPending_ = false;
}

int CConvertJob::PutAudio(BYTE* pcm, long length) {
  if (!packetizer_ || length <= 0) return 0;
  return packetizer_->FeedAudioPcm(pcm, length);
}

// Each track ends where it ends: the sound after its last block, the video
// after the display of its last picture, which runs on to the end of the
// sound (a still picture over music, pictures that stop before the sound).
// A video that ends before the sound's limit therefore waits for the sound's
// own end before its end is written.
void CConvertJob::TrackEnded(int isVideo, DWORD endMs) {
  std::lock_guard<std::mutex> l(writerLock_);
  if (!writer_) return;
  if (!isVideo) {
    if (audio_) writer_->WriteMDAT(0, nullptr, 0, 0, 2);
    soundEnded_ = true;
    if (videoEndWaits_) closeVideo();
    return;
  }
  if (!encoder_) return;
  if (endMs != 0)
    videoEndTime_ =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(endMs) * resolution_ / 1000);
  if (packetizer_ && !soundEnded_ && endMs < audioLimit_)
    videoEndWaits_ = true;
  else
    closeVideo();
}

// Under writerLock_: the video's end is known; it is written now, or by the
// drain of the picture still with the encoder.
void CConvertJob::closeVideo() {
  videoEndWaits_ = false;
  if (packetizer_) {
    const std::uint64_t soundEnd =
        static_cast<std::uint64_t>(packetizer_->samplesWritten()) * 20 * resolution_ / 1000;
    if (soundEnd > videoEndTime_.load()) videoEndTime_ = static_cast<std::uint32_t>(soundEnd);
  }
  if (pending_.load() > 0)
    endPending_ = true;
  else
    writeVideoEnd();
}

int CConvertJob::HandleGraphEvent(LPARAM instance) {
  return source_ ? source_->HandleGraphEvent(instance) : 1;
}

void CConvertJob::StopNow() {
  if (source_) source_->StopNow();
}

std::string CConvertJob::endError() const {
  if (!source_) return endError_;
  const std::string e = source_->ErrorText();
  return e.empty() ? source_->WarningText() : e;
}

// What the source and the writer said, kept before they go.
void CConvertJob::finishWriterAndSource() {
  if (source_) {
    endError_ = endError();
    shortened_ = source_->Shortened();
  }
  if (writer_) {
    writer_->Close();  // finishes the movie
    movieWritten_ = writer_->Completed();
  }
  delete writer_;
  writer_ = nullptr;
  source_.reset();
}

void CConvertJob::stopJob() {
  quitting_ = true;
  if (source_) source_->Stop();
  if (!started_) {
    finishWriterAndSource();
    if (half_) half_->Release();
    if (full_) full_->Release();
    half_ = nullptr;
    full_ = nullptr;
    delete frames_;
    frames_ = nullptr;
    return;
  }
  started_ = false;
  running_ = false;
  if (encoder_) {
    encoder_->term();
    if (owner_)
      owner_->removeMessages(WM_VENC_FRAMECODED, WM_VENC_FRAMECODED,
                             reinterpret_cast<WPARAM>(encoder_));
    delete encoder_;
    encoder_ = nullptr;
  }
  {
    // A video end that was still waiting for a picture or for the sound's
    // end is written now.
    std::lock_guard<std::mutex> l(writerLock_);
    if (videoEndWaits_) closeVideo();
    if (endPending_ && hasVideo_) writeVideoEnd();
  }
  packetizer_.reset();
  if (audio_) {
    audio_->term();
    delete audio_;
    audio_ = nullptr;
  }
  if (half_) half_->Release();
  if (full_) full_->Release();
  half_ = nullptr;
  full_ = nullptr;
  finishWriterAndSource();
  if (frames_ && owner_)
    owner_->removeMessages(WM_VENC_FRAMELOADED, WM_VENC_FRAMELOADED,
                           reinterpret_cast<WPARAM>(frames_));
  delete frames_;
  frames_ = nullptr;
}

// ---------------------------------------------------------------- factory

namespace {

class Factory : public JobFactory {
public:
  explicit Factory(SourceMaker m) : make_(std::move(m)) {}
  std::unique_ptr<ConversionJob> create(HWND owner, const JobParams& params, HRESULT* result,
                                        int* hasVideo, int* hasAudio) override {
    auto job = std::make_unique<CConvertJob>(owner, params, result, hasVideo, hasAudio, make_);
    if (*result != 0) return nullptr;
    return job;
  }

private:
  SourceMaker make_;
};

}  // namespace

std::unique_ptr<JobFactory> makeConversionJobFactory(SourceMaker makeSource) {
  return std::make_unique<Factory>(std::move(makeSource));
}

}  // namespace kobalt
