/*
 * Runs playback of an MP4 movie: Open reads the file's index, StartDecoders makes a sound codec
 * and a video decoder, and FillBuffers moves data from the reader into their ring buffers, again
 * at every accepted refill message. Sound drives the picture clock: finished wave blocks reach
 * OnBlockDone, which moves the clock on by the time they lasted, while a silent movie runs on the
 * decoder's own clock. CreateAudioIO must come before Open. Stop ends the movie but keeps the wave
 * output; Close releases that too.
 */
#include "plyra/play_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boxwell/mp4_read.h>
#include <corvane/ring_buffer.h>
#include <platform/msgbox.h>
#include <platform/thread.h>
#include <tonmere/audio_codec.h>
#include <tonmere/audio_io.h>
#include <tonmere/wave_device.h>
#include <vidmelt/vdec_thread.h>

#include "plyra/movie_info.h"
#include "plyra/mp3_codec.h"
#include "plyra/power_guard.h"
#include "plyra/texts.h"

namespace plyra {

namespace {

std::atomic<CPlayEngine*> g_engine{nullptr};

// Audio stays at most this many blocks ahead of the wave output.
constexpr int kBlocksAhead = 30;

struct QcelpKind {
  GUID clsid, iid;
  const char* missing;
};
const QcelpKind kQcelp[4] = {
    {CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec, "Can't find IIQPLPvHrCodec\n"},
    {CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, "Can't find IIQPLPvFrCodec\n"},
    {CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec, "Can't find IIQPLPvVrHrCodec\n"},
    {CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec, "Can't find IIQPLPvVrFrCodec\n"},
};

bool isQcelp(int mode) { return mode >= 0 && mode <= 3; }
// Any value that is not one of the special modes is taken for an MP3 frame header;
// SelectQcelpObject later refuses those that do not parse as one.
bool isMp3(int mode) { return mode != kAudioNone && mode != kAudioUnknown && !isQcelp(mode); }

void warn(HWND owner, const std::string& text) { vy::MessageBox(owner, text, AppTitle(), MB_OK | MB_ICONWARNING); }

}  // namespace

CPlayEngine::CPlayEngine() { g_engine = this; }

CPlayEngine::~CPlayEngine() {
  Close();
  CPlayEngine* self = this;
  g_engine.compare_exchange_strong(self, nullptr);
}

CPlayEngine* CPlayEngine::Current() { return g_engine.load(); }

bool CPlayEngine::CreateAudioIO() {
  if (!audioIO_) audioIO_ = new TAudioIO(owner_);
  return true;
}

// An output that already exists is kept and the given system ignored, so the choice of system must
// come first.
bool CPlayEngine::CreateAudioIO(std::shared_ptr<tonmere::WaveSystem> system) {
  if (!audioIO_) audioIO_ = new TAudioIO(owner_, std::move(system));
  return true;
}

// Gives -10 for a bad structure, -9 for a file that cannot be opened, else the result of
// SearchMOOV. It uses a reader of its own, so reader_ is left alone.
int CPlayEngine::CheckFile() {
  if (!CheckMovieStructure(moviePath_)) return -10;
  FMP4Read r(nullptr);
  if (r.ReadFileOpen(moviePath_.c_str()) != 0) return -9;
  return r.SearchMOOV();
}

int CPlayEngine::Open() {
  paused_ = 0;
  playMode_ = 1;
  if (reader_) Stop();
  reader_ = new FMP4Read(owner_);
  if (reader_->ReadFileOpen(moviePath_.c_str()) != 0) {
    warn(owner_, LoadString(28));
    delete reader_;
    reader_ = nullptr;
    return 0;
  }
  reader_->SetMSG(WM_MP4R_BUFFERSET, WM_MP4R_DECSTOP, WM_MP4R_THIRD);
  reader_->CreateCtrlThread();
  reader_->SearchMOOV();
  // A video sample larger than the decoder's ring could never be handed
  // over: the movie would stand still for ever.
  if (reader_->ReadMOOV() != 0 || reader_->GetMaxVideoBufferSize() > TVDecThread::kRingSize) {
    warn(owner_, kMp4ReadError);
    delete reader_;
    reader_ = nullptr;
    return 0;
  }
  if (!StartDecoders(1)) {
    // Sound that cannot be played: nothing plays, so nothing claims to.
    StopDecoders(false);
    delete reader_;
    reader_ = nullptr;
    if (owner_) owner_->removeMessages(WM_MP4R_THIRD, WM_MP4R_DECSTOP, 0);
    return 0;
  }
  // The rings get their first data here, before the control thread is started.
  FillBuffers();
  reader_->StartCtrlThread();
  return 1;
}

bool CPlayEngine::startAudio(int mode) {
  if (isQcelp(mode) || mode == kAudioNone) {
    audioIO_->WaveOutOpen();
  } else {
    audioIO_->WaveOutOpen(mp3Rate_, mp3Channels_);
  }
  switch (mode) {
    case kAudioNone:
    case 0:
      codec_ = new TAudioCodec(audioIO_, kModeQcelpHalfFixed);
      codec_->SetQplObject(static_cast<IQPLPvHrCodec*>(qpl_[0]));
      break;
    case 1:
      codec_ = new TAudioCodec(audioIO_, kModeQcelpFullFixed);
      codec_->SetQplObject(static_cast<IQPLPvFrCodec*>(qpl_[1]));
      break;
    case 2:
      codec_ = new TAudioCodec(audioIO_, kModeQcelpHalfVariable);
      codec_->SetQplObject(static_cast<IQPLPvVrHrCodec*>(qpl_[2]));
      break;
    case 3:
      codec_ = new TAudioCodec(audioIO_, kModeQcelpFullVariable);
      codec_->SetQplObject(static_cast<IQPLPvVrFrCodec*>(qpl_[3]));
      break;
    default: {
      // Bits 19 and 20 of the frame header hold the MPEG version: 0xFFFB9064 gives 3, which is
      // MPEG-1, and 0xFFF39064 gives 2, which is MPEG-2.
      const unsigned version = (static_cast<std::uint32_t>(mode) >> 19) & 3;
      codec_ = new TMP3Codec(audioIO_, version == 2 ? kModeMp3Mpeg2 : kModeMp3Mpeg1, ProbeAudioModeValue(mode));
      codec_->SetMP3Dec();
      break;
    }
  }
  codec_->Resume();
  return true;
}

// Returns 1 at once when already running. A refused audio mode returns 0 with running_ set and the
// power guard held, so the caller must then call StopDecoders, as Open does.
int CPlayEngine::StartDecoders(int play) {
  meter_.reset(0);
  if (running_) return 1;
  if (!audioIO_ || !reader_) return 0;
  running_ = 1;
  if (!power_) power_ = std::make_unique<CPowerGuard>();
  meter_.reset(-100);
  playFlag_ = play;
  audioIO_->SetWOutCountMax(0x7fffffff);
  audioIO_->SetWOutDelayCount(0);

  audioMode_ = reader_->GetAudioMode();
  // Must come before startAudio, which uses the codec object or the MP3 rate and channels chosen
  // here.
  if (!SelectQcelpObject(audioMode_)) {
    warn(owner_, AudioModeRefused());
    return 0;
  }
  startAudio(audioMode_);
  finishedBlocks_ = 0;
  samplesPlayed_ = 0;
  clockMs_ = 0;

  decoder_ = new TVDecThread(owner_, display_, 1, 0, 1);
  decoder_->setDispMagnitude(magnification_);

  // The reader never counts more time-table entries than the file has samples.
  const unsigned count = reader_->GetVideoSttsSampleCount();
  if (count) {
    std::vector<unsigned> deltas(count);
    // Entry 0 stays zero and the deltas start at entry 1: three samples give 260 entries with 1 to
    // 3 filled. If the deltas cannot be read, the whole table stays zero. The decoder gets a
    // pointer into the vector, so it is cleared only after the decoder is deleted.
    timeTable_.assign(std::size_t(count) + 256 + 1, 0);
    if (reader_->GetVideoSttsSampleDelta(deltas.data()) == 0)
      std::copy(deltas.begin(), deltas.end(), timeTable_.begin() + 1);
    decoder_->SetDecodeTimeTable(count, 90000, timeTable_.data());
  }

  // Without sound the pictures follow the decoder's own clock; with sound
  // the clock starts at 0 and moves with every block played.  Sound that
  // cannot play (no wave device, no MP3 pipeline) moves no clock either.
  auto* mp3 = isMp3(audioMode_) ? dynamic_cast<TMP3Codec*>(codec_) : nullptr;
  const bool silent = audioMode_ == kAudioNone || !audioIO_->GetWaveOutEnable() || (mp3 && !mp3->pipelineRunning());
  decoder_->IncClock(silent ? 0xFFFFFFFFul : 0xFFFFFFFEul);
  if (play)
    decoder_->Resume();
  else
    decoder_->term();

  // The buffer holds at least the largest video sample, so a big sample can pass through it in one
  // piece. Until it has a size, FillBuffers moves nothing.
  std::size_t transfer = kTransferBytes;
  const int biggest = reader_->GetMaxVideoBufferSize();
  if (biggest > 0) transfer = std::max<std::size_t>(transfer, static_cast<std::size_t>(biggest));
  transfer_.assign(transfer, 0);
  return 1;
}

void CPlayEngine::releaseQcelp() {
  for (IQPLPvCodec*& o : qpl_)
    if (o) {
      o->Release();
      o = nullptr;
    }
}

// Returns 1 when the mode can be played. An object already in the right slot is reused; otherwise
// the old one is released before the new one is made, so at most one slot is filled. A movie
// without sound uses slot 0.
int CPlayEngine::SelectQcelpObject(int mode) {
  if (mode == kAudioNone || isQcelp(mode)) {
    const int slot = mode == kAudioNone ? 0 : mode;
    if (qpl_[slot]) return 1;
    releaseQcelp();
    void* obj = nullptr;
    if (QPLCreateInstance(kQcelp[slot].clsid, kQcelp[slot].iid, &obj) == S_OK && obj) {
      qpl_[slot] = static_cast<IQPLPvCodec*>(obj);
      return 1;
    }
    std::fputs(kQcelp[slot].missing, stdout);
    return 0;
  }
  if (mode == kAudioUnknown) return 0;
  // An MP3 frame header: mono or joint stereo, MPEG-1 or MPEG-2 (not 2.5).
  const AudioProbe p = ProbeAudioModeValue(mode);
  const unsigned version = (static_cast<std::uint32_t>(mode) >> 19) & 3;
  // Refused before anything is released or stored, so the earlier choice stays in place.
  if (p.type != 2 || (version != 2 && version != 3)) return 0;
  const int rate = p.rate, channels = p.channels;
  releaseQcelp();
  mp3Rate_ = rate;
  mp3Channels_ = channels;
  return 1;
}

void CPlayEngine::FillBuffers() {
  if (paused_ || !playMode_ || !reader_) return;
  char* buf = transfer_.data();
  const int bufBytes = static_cast<int>(transfer_.size());
  if (codec_ && !transfer_.empty() && audioMode_ != kAudioNone) {
    TRingBuffer* ring = codec_->GetBitBuffer();
    int free = ring->getFreeSize();
    const int count = audioIO_->GetWaveOutCount();
    const int frameSize = reader_->GetAudioFrameSize();
    if (count < kBlocksAhead && frameSize > 0) {
      // Tops the output up to the limit in whole frames. With 10 blocks queued it wants 20 frames;
      // at 400 bytes each that is 8000 bytes, so 5000 free bytes cut it to 12. The cap on free
      // keeps the read within the transfer buffer.
      int frames = kBlocksAhead - count;
      free = std::min(free, static_cast<int>(kTransferBytes));
      if (free <= frames * frameSize) frames = free / frameSize;
      if (frames > 0) {
        const int n = reader_->GetAudioBuf(buf, frames);
        if (n > 0) ring->put(buf, n);
      }
    }
  }
  if (decoder_ && !transfer_.empty()) {
    TRingBuffer* ring = decoder_->GetBitBuffer();
    for (;;) {
      const int piece = std::min(ring->getFreeSize(), bufBytes);
      const int n = reader_->GetVideoBuf(buf, piece);
      if (n <= 0) break;
      ring->put(buf, n);
      // A piece smaller than the buffer means that ring space was the limit, so the loop ends; a
      // full-sized piece may leave room for more. With a buffer of 1000 bytes and 2500 free, full
      // reads go 1000, 1000, 500.
      if (piece != bufBytes) break;
    }
  }
}

void CPlayEngine::Refill() {
  if (!running_ || !reader_) return;
  // A non-zero answer means no refill now; EndedBufferSet is called only after a start that
  // succeeded.
  if (reader_->StartBufferSet() != 0) return;
  FillBuffers();
  reader_->EndedBufferSet();
}

bool CPlayEngine::IsFinished() { return running_ && reader_ && CheckEnd() == 1; }

// Returns 1 when both tracks have run out. Bit 1 of tracks stands for sound and bit 2 for
// pictures. It is more than a query: it tells an MP3 codec that the file has ended, may release
// the held wave queue and may switch the picture clock. The caller must make sure that reader_ is
// set.
int CPlayEngine::CheckEnd() {
  const int tracks = reader_->GetWriteTrak();
  if (reader_->StartDecStopCheck() != 0) return 1;
  int result = 1;
  // MP3 sound whose pipeline could not be built plays nothing: it never
  // holds back the end.
  auto* mp3 = isMp3(audioMode_) ? dynamic_cast<TMP3Codec*>(codec_) : nullptr;
  const bool silentMp3 = mp3 && !mp3->pipelineRunning();
  if (codec_ && (tracks & 1) && !silentMp3) {
    TRingBuffer* ring = codec_->GetBitBuffer();
    if (isMp3(audioMode_)) codec_->FileEnded();
    if (ring->getDataSize() > 0 || !mp3Decoded()) {
      result = 0;
    } else {
      // The wave output holds back a short queue until a few blocks are
      // there; the last blocks of the sound must play all the same, and
      // they hold back the end even when the whole sound fitted into the
      // first refills.
      if (!paused_) audioIO_->WaveOutPause(0);
      if (audioIO_->GetWaveOutCount() > 0) result = 0;
    }
    // the rest of the pictures follow the decoder's own clock
    if (result && decoder_) decoder_->IncClock(0xFFFFFFFFul);
  }
  if (result && decoder_ && (tracks & 2)) {
    const unsigned long buffered = decoder_->GetBuffered();
    // Both 0 and 0xFFFFFFFF count as an empty picture queue, and up to 3 bytes left in the ring
    // are ignored.
    const bool queueEmpty = buffered < 1 || buffered == 0xFFFFFFFFul;
    if (!(queueEmpty && decoder_->GetBitBuffer()->getDataSize() < 4)) result = 0;
  }
  reader_->EndedDecStopCheck();
  return result;
}

bool CPlayEngine::mp3Decoded() {
  auto* mp3 = isMp3(audioMode_) ? dynamic_cast<TMP3Codec*>(codec_) : nullptr;
  if (!mp3 || !mp3->pipelineRunning() || mp3Rate_ <= 0) return true;
  // The pipeline still holds frames the ring no longer shows; the track's
  // duration tells how much sound is to come.  A pipeline that has given
  // nothing for two seconds has nothing more to give.
  const std::uint64_t expected = std::uint64_t(reader_->GetAudioDuration()) * unsigned(mp3Rate_) / 1000;
  if (mp3->samplesDelivered() + unsigned(mp3->samplesPerFrame()) >= expected) return true;
  return vy::GetTickCount() - mp3->lastDelivery() > 2000;
}

// Each step is the difference between rounded totals, so rounding errors do not pile up. Ten
// blocks of 1152 samples at 44100 Hz move the clock by 261 ms; rounding each block down to 26 ms
// would give 260. Sound other than MP3 counts as 8000 Hz mono.
void CPlayEngine::clockStep(const WAVEHDR* block) {
  int rate = 8000, channels = 1;
  if (isMp3(audioMode_)) {
    rate = mp3Rate_;
    channels = mp3Channels_ > 0 ? mp3Channels_ : 1;
  }
  if (rate <= 0) return;
  samplesPlayed_ += block->dwBytesRecorded / (2u * static_cast<unsigned>(channels));
  const std::uint64_t now = samplesPlayed_ * 1000 / static_cast<unsigned>(rate);
  const std::uint64_t step = now - clockMs_;
  clockMs_ = now;
  if (step) decoder_->IncClock(static_cast<unsigned long>(step));
}

bool CPlayEngine::OnBlockDone(WAVEHDR* block, int* level, int* scale) {
  if (!running_ || !audioIO_ || !block || !audioIO_->GetWaveOutEnable()) return false;
  const int length = static_cast<int>(block->dwBytesRecorded);
  if (scale && *scale >= 0) {
    const int v = meter_.update(block->lpData, length, vy::GetTickCount());
    if (level) *level = v;
    *scale = 200;
  }
  // When started with play set, every block moves the clock. Otherwise a block counts only if at
  // least two were queued at the previous notice and playback is not paused.
  if (decoder_ && (playFlag_ || (lastQueueCount_ >= 2 && !paused_))) clockStep(block);
  lastQueueCount_ = audioIO_->GetWaveOutCount();
  // The meter and the clock have read the block by now; nothing here uses its contents after this
  // call.
  audioIO_->WaveOutMsgProc(block);
  ++finishedBlocks_;
  return true;
}

void CPlayEngine::TogglePause() {
  const int on = paused_ ? 0 : 1;
  if (decoder_) decoder_->SetPause(on);
  if (codec_) codec_->SetPause(on);
  if (audioIO_) audioIO_->WaveOutPause(on);
  paused_ = on;
}

void CPlayEngine::GetDisplayIncrement(unsigned long* ticks, unsigned long* resolution) {
  if (decoder_) decoder_->GetDispIncr(ticks, resolution);
}

void CPlayEngine::freeTimeTable() { timeTable_.clear(); }

void CPlayEngine::StopDecoders(bool dispatchNotices) {
  paused_ = 0;
  if (TAudioCodec* c = codec_) {
    // Ends the codec before the wave output closes, so the MP3 callback no longer writes to it.
    // Clearing codec_ before the delete keeps other methods from finding a dying object.
    c->term();
    codec_ = nullptr;
    delete c;
  }
  if (audioIO_) audioIO_->WaveOutClose();
  if (TVDecThread* d = decoder_) {
    d->term();
    decoder_ = nullptr;
    // its threads have ended: nothing more comes from it
    if (owner_) owner_->removeMessages(WM_VDEC_INIT, WM_VDEC_DRAWN, reinterpret_cast<WPARAM>(d));
    delete d;
  }
  freeTimeTable();
  if (owner_ && audioIO_) {
    // Finished-block notices of the closed device are void, queued or re-posted.
    owner_->removeMessages(MM_WOM_DONE, MM_WOM_DONE, reinterpret_cast<WPARAM>(audioIO_));
    owner_->removeMessages(WM_PLAY_WAVEDONE, WM_PLAY_WAVEDONE, reinterpret_cast<WPARAM>(audioIO_));
  }
  if (dispatchNotices && drain_) drain_();
  running_ = 0;
  power_.reset();
}

// The decoders go before the reader; audioIO_ stays, so another Open can use it without a new
// CreateAudioIO.
void CPlayEngine::Stop() {
  StopDecoders();
  if (FMP4Read* r = reader_) {
    reader_ = nullptr;
    delete r;
    if (owner_) owner_->removeMessages(WM_MP4R_THIRD, WM_MP4R_DECSTOP, 0);
  }
}

// Pause is lifted first, so codec and decoder are not shut down in the paused state. The wave
// output is deleted only after StopDecoders, because the codec holds a pointer to it. A second
// call finds null pointers and does no harm.
void CPlayEngine::Close() {
  if (paused_) TogglePause();
  if (FMP4Read* r = reader_) {
    reader_ = nullptr;
    delete r;
    if (owner_) owner_->removeMessages(WM_MP4R_THIRD, WM_MP4R_DECSTOP, 0);
  }
  StopDecoders(false);
  if (TAudioIO* io = audioIO_) {
    audioIO_ = nullptr;
    // its error notices point into the object
    if (owner_) owner_->removeMessages(WM_WAVE_ERROR, WM_WAVE_ERROR, reinterpret_cast<WPARAM>(io));
    delete io;
  }
  releaseQcelp();
  power_.reset();
}

bool CPlayEngine::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (result) *result = 0;
  switch (msg) {
    case WM_MP4R_BUFFERSET: Refill(); return true;
    // The notice goes to the back of the owner's queue under another number and is not processed
    // here; OnBlockDone does the real work.
    case MM_WOM_DONE: PostMessage(owner_, WM_PLAY_WAVEDONE, wParam, lParam); return true;
    case WM_WAVE_ERROR:
      if (lParam) vy::MessageBox(owner_, reinterpret_cast<const char*>(lParam), AppTitle(), MB_OK);
      return true;
    default: return false;
  }
}

}  // namespace plyra
