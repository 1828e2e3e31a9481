#include "tonmere/audio_codec.h"

#include <corvane/ring_buffer.h>
#include <platform/msgbox.h>

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_modules_internal.h"
#include "tonmere/audio_io.h"

namespace {

constexpr unsigned kSystemModal = 0x1000;
constexpr int kQcelpFrameBytes = 320;
constexpr int kPacketBufBytes = 2048;
constexpr int kCodedBufBytes = 10000;
constexpr int kPcmBufBytes = 30000;
constexpr int kMp3FeedBytes = 2048;
constexpr int kVariableSizes[5] = {1, 4, 8, 17, 35};
// A rate byte outside 0..4 is not a packet; it stands for one frame of silence.
constexpr int kBadRate = -1;

int variableSize(unsigned char rateByte) { return rateByte <= 4 ? kVariableSizes[rateByte] : kBadRate; }

void resetFloatingPoint() { std::fesetenv(FE_DFL_ENV); }

int16_t sampleAt(const char* pcm, int i) {
  int16_t s;
  std::memcpy(&s, pcm + 2 * i, 2);
  return s;
}

void mp3Box(const char* text, const char* caption) {
  vy::MessageBox(nullptr, text, caption, MB_ICONWARNING | kSystemModal);
}

const int kMp3BitRate[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
const int kMp3Rate[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

}  // namespace

TAudioCodec::TAudioCodec(TAudioIO* io, int m) : mode(m & 0xFF), bitBuffer(nullptr), io_(io) {
  resetFloatingPoint();
  thread_ = std::make_unique<vy::Thread>([this] { Execute(); }, vy::ThreadPriority::BelowNormal);
  bitBuffer = TRingBufferCreate(kRingBytes);
  switch (codecBits()) {
    case 0x00:
      packetBytes_ = 24;
      enabled_ = tonmere::qmAudioCoder() ? 1 : 0;
      break;
    case 0x10:
      packetBytes_ = 20;
      enabled_ = (tonmere::sx5363Coder() && tonmere::sx5363State()) ? 1 : 0;
      break;
    case 0x20:
      packetBytes_ = 36;
      if (const auto* gsm = tonmere::gsmCoder()) {
        gsm->makeHandle(direction() == 1 ? 1 : 2);
        enabled_ = 1;
      }
      break;
    case 0x40:
      packetBytes_ = 20;
      enabled_ = tonmere::ktxAwCoder() ? 1 : 0;
      break;
    default: packetBytes_ = 0; break;
  }
  if (bitBuffer) bitBuffer->SetEventHandle(vy::toHandle(&dataEvent_));
  packetBuf_.assign(kPacketBufBytes, 0);
  codedBuf_.assign(kCodedBufBytes, 0);
  pcmBuf_.assign(kPcmBufBytes, 0);
  carry_.reserve(kMp3FeedBytes);
}

TAudioCodec::~TAudioCodec() {
  stopThread();
  thread_.reset();
  if (bitBuffer) {
    bitBuffer->SetEventHandle(nullptr);
    TRingBufferDestroy(bitBuffer);
  }
}

TAudioCodec* TAudioCodecCreate(TAudioIO* io, int mode) { return new TAudioCodec(io, mode); }

void TAudioCodecDestroy(TAudioCodec* codec) { delete codec; }

void TAudioCodec::stopThread() {
  if (!thread_ || thread_->finished()) return;
  Terminate();
  dataEvent_.set();
  Resume();
  WaitFor();
}

void TAudioCodec::Terminate() { terminate_ = 1; }

void TAudioCodec::WaitFor() {
  if (thread_) thread_->join();
}

void TAudioCodec::Resume() {
  suspended_ = 0;
  if (thread_) thread_->Resume();
}

void TAudioCodec::term() {
  if (io_) io_->WaveOutReset();
  Terminate();
  dataEvent_.set();
  Resume();
  WaitFor();
}

void TAudioCodec::FileEnded() {
  inputEnded_ = 1;
  dataEvent_.set();
}

void TAudioCodec::SetPause(int on) { pause_ = on; }
int TAudioCodec::GetEnabled() { return enabled_; }
int TAudioCodec::GetPacketBytes() { return packetBytes_; }
TRingBuffer* TAudioCodec::GetBitBuffer() { return bitBuffer; }

// --- set-up -----------------------------------------------------------------

void TAudioCodec::setQpl(IQPLPvCodec* codec, int slot) {
  if (!codec) return;
  qpl_[slot] = codec;
  QPLCodecInfo info{};
  codec->GetInfo(&info);
  packetBytes_ = static_cast<int>(info.packet & 0xFFFF);
  codec->Init(direction() == 1 ? 1 : 2);
  enabled_ = 1;
}

void TAudioCodec::SetQplObject(IQPLPvHrCodec* c) { setQpl(c, 0); }
void TAudioCodec::SetQplObject(IQPLPvFrCodec* c) { setQpl(c, 1); }
void TAudioCodec::SetQplObject(IQPLPvVrHrCodec* c) { setQpl(c, 2); }
void TAudioCodec::SetQplObject(IQPLPvVrFrCodec* c) { setQpl(c, 3); }

IQPLPvCodec* TAudioCodec::firstQpl() const {
  for (auto* c : qpl_)
    if (c) return c;
  return nullptr;
}

void TAudioCodec::SetMP3Enc(int header) {
  int* p = tonmere::mp3EncoderParams();
  unsigned h = static_cast<unsigned>(header);
  p[0] = static_cast<int>((h >> 12) & 15);
  p[1] = static_cast<int>((h >> 10) & 3) + (((h >> 19) & 3) == 2 ? 4 : 0);
  p[3] = static_cast<int>((h >> 6) & 3);
  if (((h >> 6) & 3) == 1) channels_ = 2;
  const auto* enc = tonmere::mp3Encoder();
  if (enc && enc->start(p) == 0) enabled_ = 1;
}

int TAudioCodec::FinishMP3Enc() {
  const auto* enc = tonmere::mp3Encoder();
  if (!enc) return -1;
  int n = enc->stop(tonmere::mp3EncoderParams(), codedBuf_.data());
  if (n < 0) {
    mp3Box("MP3 Encoder can't finish\x81\x44", "MP3EncoderFin Error");
    return n;
  }
  n = std::min(n, kCodedBufBytes);
  if (n > 0 && bitBuffer->getFreeSize() >= n) bitBuffer->put(codedBuf_.data(), n);
  return n;
}

void TAudioCodec::SetMP3Dec() {
  const auto* dec = tonmere::mp3Decoder();
  if (dec && dec->init(tonmere::mp3Instance()) == 0) {
    enabled_ = 1;
    inputEnded_ = 0;
    carry_.clear();
    packetBytes_ = 0;
    return;
  }
  mp3Box("MP3 Decoder can't initialize\x81\x44", "MP3DecInit Error");
}

void TAudioCodec::FinishMP3Dec() {
  if (const auto* dec = tonmere::mp3Decoder()) dec->end(tonmere::mp3Instance());
}

// --- encoding ---------------------------------------------------------------

int TAudioCodec::encodeAudio(char* pcm, int bytes) {
  if (!enabled_ || direction() != 1 || !pcm) return -1;
  int samples = bytes / 2;
  int codec = codecBits();
  bool qcelp = codec >= 0x80 && codec <= 0xB0;
  bool mp3 = codec == 0xC0 || codec == 0xD0;
  int frames;
  if (qcelp || codec == 0x20)
    frames = samples / 160;
  else if (codec == 0xC0)
    frames = samples / (channels_ * 1152);
  else if (codec == 0xD0)
    frames = samples / (channels_ * 576);
  else
    frames = samples / 240;

  // A frame of digital silence gets one small sample, so the coder never sees
  // an all-zero block.
  if (!mp3 && codec != 0x20 && samples >= 1) {
    long long sum = 0;
    for (int i = 0; i < samples; ++i) sum += std::abs(static_cast<int>(sampleAt(pcm, i)));
    if (sum / samples < 3 || samples == 1) {
      int16_t ten = 10;
      std::memcpy(pcm + 2 * (samples / 2), &ten, 2);
    }
  }
  if (frames < 1) return -1;

  if (mp3) {
    const auto* enc = tonmere::mp3Encoder();
    int result;
    if (!enc) {
      result = 0;
    } else {
      int n = enc->encode(tonmere::mp3EncoderParams(), pcm, codedBuf_.data());
      if (n < 0)
        result = 0;
      else if (n <= kCodedBufBytes && bitBuffer->getFreeSize() >= n) {
        bitBuffer->put(codedBuf_.data(), n);
        result = n;
      } else
        result = -1;
    }
    resetFloatingPoint();
    return result;
  }

  int total = 0;
  char* frame = pcm;
  char* coded = codedBuf_.data();
  for (int f = 0; f < frames; ++f) {
    int len = 0;
    int step = 480;
    switch (codec) {
      case 0x00:
        tonmere::qmAudioCoder()->encodeFrame(frame, coded);
        len = 24;
        break;
      case 0x10: {
        int l = 0;
        tonmere::sx5363Coder()->speechEncode(tonmere::sx5363State(), 0, frame, coded, &l);
        len = 20;
        break;
      }
      case 0x20:
        tonmere::gsmCoder()->encode(frame, 320, coded);
        len = 36;
        step = 320;
        break;
      case 0x40:
        tonmere::ktxAwCoder()->encode(frame, coded);
        len = 20;
        break;
      default: {  // QCELP
        step = kQcelpFrameBytes;
        IQPLPvCodec* c = firstQpl();
        HRESULT r = c->Process(1, frame, coded);
        if (c == qpl_[0])
          len = 17;
        else if (c == qpl_[1])
          len = 35;
        else
          len = (r >= 1 && r <= QPL_MAX_PACKET) ? r : 0;
        break;
      }
    }
    if (len > 0 && bitBuffer->getFreeSize() >= len) bitBuffer->put(coded, len);
    total += len;
    frame += step;
  }
  resetFloatingPoint();
  return total;
}

// --- decoding on the caller's thread ----------------------------------------

int TAudioCodec::decodeAudio(char* in, int inLen, char* out, int outLen) {
  if (!enabled_ || direction() != 2) return -1;
  int codec = codecBits();
  if (codec == 0xC0 || codec == 0xD0) return decodeMp3(in, inLen, out, outLen);
  if (!in || !out) return 0;

  int result = 0;
  if (codec == 0xA0 || codec == 0xB0) {
    IQPLPvCodec* c = qpl_[2] ? qpl_[2] : qpl_[3];
    if (!c || inLen < 1) return 0;
    int size = variableSize(static_cast<unsigned char>(*in));
    if (size == kBadRate) return 0;
    while (outLen >= kQcelpFrameBytes) {
      if (size == kBadRate) {
        // A stray byte: one frame of silence in its place, then go on.
        std::memset(out, 0, kQcelpFrameBytes);
        size = 1;
      } else {
        if (inLen < size) break;
        c->Process(1, in, out);
      }
      in += size;
      inLen -= size;
      out += kQcelpFrameBytes;
      outLen -= kQcelpFrameBytes;
      result += kQcelpFrameBytes;
      if (inLen <= 0) break;
      size = variableSize(static_cast<unsigned char>(*in));
    }
    return result;
  }

  int packet, pcm;
  switch (codec) {
    case 0x00:
      packet = 24;
      pcm = 480;
      break;
    case 0x10:
      packet = 20;
      pcm = 480;
      break;
    case 0x20:
      packet = 36;
      pcm = 320;
      break;
    case 0x40:
      packet = 20;
      pcm = 480;
      break;
    case 0x80:
    case 0x90:
      packet = packetBytes_;
      pcm = kQcelpFrameBytes;
      break;
    default: return 0;
  }
  if (packet <= 0) return 0;
  while (inLen >= packet && outLen >= pcm) {
    switch (codec) {
      case 0x00: tonmere::qmAudioCoder()->decodeFrame(in, out); break;
      case 0x10: {
        int l = 0;
        tonmere::sx5363Coder()->speechDecode(tonmere::sx5363State(), 0, in, out, &l);
        break;
      }
      case 0x20: tonmere::gsmCoder()->decode(in, 36, out); break;
      case 0x40: tonmere::ktxAwCoder()->decode(in, out, 0); break;
      default: (qpl_[0] ? qpl_[0] : qpl_[1])->Process(1, in, out); break;
    }
    in += packet;
    inLen -= packet;
    out += pcm;
    outLen -= pcm;
    result += pcm;
  }
  return result;
}

int TAudioCodec::decodeMp3(char* in, int inLen, char* out, int outLen) {
  const auto* dec = tonmere::mp3Decoder();
  if (!dec) return -1;
  MP3DecInstance* inst = tonmere::mp3Instance();
  const int frameSamples = codecBits() == 0xC0 ? 1152 : 576;
  const bool drain = inLen <= 0 || !in;
  int remaining = drain ? 0 : inLen;
  int produced = 0;
  while (remaining > 0 || drain) {
    if (dec->isBufferEmpty(inst)) {
      int carry = static_cast<int>(carry_.size());
      if (!drain && carry + remaining < kMp3FeedBytes) {
        carry_.insert(carry_.end(), in, in + remaining);
        remaining = 0;
        break;
      }
      unsigned char* dst = dec->queryBufferPointer(inst);
      int n = std::min(remaining, kMp3FeedBytes - carry);
      if (carry > 0) std::memcpy(dst, carry_.data(), static_cast<size_t>(carry));
      if (n > 0) std::memcpy(dst + carry, in, static_cast<size_t>(n));
      dec->notifyBufferWrite(inst, carry + n);
      carry_.clear();
      in += n;
      remaining -= n;
    }
    // Room for the frame about to be decoded, which may have more channels
    // (or samples) than the last one.
    int needed = std::max(frameSamples * 2 * std::max(inst->channels, 1), static_cast<int>(inst->nextPcmBytes));
    if (outLen < needed) break;
    int code = dec->decode(inst, out);
    if (code != 0) {
      if (produced == 0) {
        dec->end(inst);
        return -1;
      }
      return produced;
    }
    int got = std::min(static_cast<int>(inst->pcmBytes), outLen);
    out += got;
    outLen -= got;
    produced += got;
  }
  return produced;
}

// --- the codec thread -------------------------------------------------------

void TAudioCodec::play(char* pcm, int bytes) {
  if (io_ && io_->GetWaveOutEnable()) io_->WaveOut(pcm, bytes);
}

void TAudioCodec::Execute() {
  if (!enabled_ || direction() != 2) return;
  int codec = codecBits();
  if (codec == 0xA0 || codec == 0xB0)
    runVariable();
  else if (codec == 0xC0 || codec == 0xD0)
    runMp3();
  else
    runFixed();
}

void TAudioCodec::runFixed() {
  int codec = codecBits();
  int pcm = (codec == 0x20 || codec >= 0x80) ? kQcelpFrameBytes : 480;
  int packet = packetBytes_;
  if (packet <= 0 || packet > kPacketBufBytes) return;
  while (!terminate_) {
    if (pause_) {
      vy::Sleep(100);
      continue;
    }
    if (bitBuffer->getDataSize() < packet) {
      dataEvent_.wait(INFINITE);
      continue;
    }
    bitBuffer->show(packetBuf_.data(), packet);
    bitBuffer->skip(packet);
    decodeAudio(packetBuf_.data(), packet, pcmBuf_.data(), pcm);
    play(pcmBuf_.data(), pcm);
  }
}

void TAudioCodec::runVariable() {
  IQPLPvCodec* c = qpl_[2] ? qpl_[2] : qpl_[3];
  while (!terminate_) {
    if (pause_) {
      vy::Sleep(100);
      continue;
    }
    char rate;
    if (bitBuffer->getDataSize() < 1) {
      dataEvent_.wait(INFINITE);
      continue;
    }
    bitBuffer->show(&rate, 1);
    int size = variableSize(static_cast<unsigned char>(rate));
    if (size == kBadRate) {
      // Not a packet: drop the byte and keep the clock going with silence.
      bitBuffer->skip(1);
      std::memset(pcmBuf_.data(), 0, kQcelpFrameBytes);
      play(pcmBuf_.data(), kQcelpFrameBytes);
      continue;
    }
    if (bitBuffer->getDataSize() < size) {
      dataEvent_.wait(INFINITE);
      continue;
    }
    bitBuffer->show(packetBuf_.data(), size);
    bitBuffer->skip(size);
    c->Process(1, packetBuf_.data(), pcmBuf_.data());
    play(pcmBuf_.data(), kQcelpFrameBytes);
  }
}

void TAudioCodec::runMp3() {
  const auto* dec = tonmere::mp3Decoder();
  if (!dec) return;
  MP3DecInstance* inst = tonmere::mp3Instance();
  const int table = codecBits() == 0xC0 ? 0 : 1;
  const int frameSamples = table == 0 ? 1152 : 576;
  bool haveHeader = false;
  bool drained = false;
  int frameLen = 0;
  unsigned char head[4];
  while (!terminate_) {
    if (pause_) {
      vy::Sleep(100);
      continue;
    }
    // The end of input is read before the ring: the feeder puts its last
    // bytes before it calls FileEnded, so once the end is seen every byte is
    // in the ring and a short count really is the tail of the stream.
    const bool ended = inputEnded_ != 0;
    int avail = bitBuffer->getDataSize();
    if (!haveHeader && avail < 4) {
      if (!ended || drained) {
        dataEvent_.wait(INFINITE);
        continue;
      }
      if (avail > 0 && dec->isBufferEmpty(inst)) {
        unsigned char* dst = dec->queryBufferPointer(inst);
        bitBuffer->show(reinterpret_cast<char*>(dst), avail);
        bitBuffer->skip(avail);
        dec->notifyBufferWrite(inst, avail);
      }
      int code = dec->decode(inst, pcmBuf_.data());
      if (code == MP3DEC_DRAINED)
        drained = true;
      else if (code == 0)
        play(pcmBuf_.data(), inst->pcmBytes);
      continue;
    }
    if (!haveHeader) {
      bitBuffer->show(reinterpret_cast<char*>(head), 4);
      int bitIndex = head[2] >> 4;
      int rateIndex = (head[2] >> 2) & 3;
      bool sync = head[0] == 0xFF && (head[1] & 0xF0) == 0xF0;
      bool layer3 = ((head[1] >> 1) & 3) == 1;
      if (!sync || !layer3 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) {
        bitBuffer->skip(1);
        continue;
      }
      frameLen =
          kMp3BitRate[table][bitIndex] * frameSamples * 1000 / (kMp3Rate[table][rateIndex] * 8) + ((head[2] >> 1) & 1);
      haveHeader = true;
      drained = false;
    }
    avail = bitBuffer->getDataSize();
    if (avail < frameLen) {
      if (ended) {
        // The last frame will never be complete: that is the end.
        bitBuffer->skip(avail);
        haveHeader = false;
        drained = true;
      } else {
        dataEvent_.wait(INFINITE);
      }
      continue;
    }
    haveHeader = false;
    dec->clearBuffer(inst);
    unsigned char* dst = dec->queryBufferPointer(inst);
    bitBuffer->show(reinterpret_cast<char*>(dst), frameLen);
    bitBuffer->skip(frameLen);
    dec->notifyBufferWrite(inst, frameLen);
    int code = dec->decode(inst, pcmBuf_.data());
    if (code != 0) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "Can't decode MP3, Code: %d 0x%02x%02x%02x%02x DecAAUSize:%d SF:%d Ch:%d La:%d ID:%d BR:%d", code,
                    head[0], head[1], head[2], head[3], frameLen, inst->samplingFrequency, inst->channels, inst->layer,
                    inst->version, inst->bitRate);
      mp3Box(text, "MP3 decoder Error");
      // The clock keeps going: the frame's time is played as silence.
      inst->pcmBytes = frameSamples * 2 * std::max(inst->channels, 1);
      std::memset(pcmBuf_.data(), 0, static_cast<size_t>(inst->pcmBytes));
    }
    play(pcmBuf_.data(), inst->pcmBytes);
  }
  dec->end(inst);
}
