// The mp3dec codec module: an MPEG audio frame decoder on libmpg123's feed
// interface.  The caller writes input at QueryBufferPointer and reports it
// with NotifyBufferWrite; each Decode call turns the whole frame at the front
// of the held bytes into PCM.  "Buffer empty" means no whole frame is held:
// the bytes of a partial frame stay in front, and new input goes behind them.
// Junk before a frame header is dropped; an encoder's info frame (Xing, Info,
// VBRI) holds no sound and is passed over.
#include <mpg123.h>

#include <cstring>
#include <mutex>

#include <mp3dec/mp3dec_instance.h>

#define MP3DEC_API extern "C" __attribute__((visibility("default")))

namespace {

struct FrameInfo {
  int length = 0;   // bytes
  int samples = 0;  // per channel
  int channels = 0;
  int rate = 0;
  int layer = 0;
  int version = 0;   // header ID bit
  int bitRate = 0;   // kbit/s
  int sideInfo = 0;  // Layer III side information bytes
  bool crc = false;
};

const int kBitRate[2][3][16] = {
    // MPEG-2 / 2.5: layers I, II, III
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    // MPEG-1
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}};
const int kRate[3] = {44100, 48000, 32000};

// Parses a frame header; false when the four bytes are none.
bool parseHeader(const unsigned char* h, FrameInfo* f) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  int versionBits = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layerBits = (h[1] >> 1) & 3;    // 3 I, 2 II, 1 III
  int bitIndex = h[2] >> 4;
  int rateIndex = (h[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return false;
  bool mpeg1 = versionBits == 3;
  f->layer = 4 - layerBits;
  f->version = mpeg1 ? 1 : 0;
  f->bitRate = kBitRate[mpeg1 ? 1 : 0][f->layer - 1][bitIndex];
  f->rate = kRate[rateIndex] >> (mpeg1 ? 0 : (versionBits == 2 ? 1 : 2));
  f->channels = ((h[3] >> 6) & 3) == 3 ? 1 : 2;
  f->crc = (h[1] & 1) == 0;
  int padding = (h[2] >> 1) & 1;
  if (f->layer == 1) {
    f->samples = 384;
    f->length = (12000 * f->bitRate / f->rate + padding) * 4;
  } else if (f->layer == 2 || mpeg1) {
    f->samples = 1152;
    f->length = 144000 * f->bitRate / f->rate + padding;
  } else {
    f->samples = 576;
    f->length = 72000 * f->bitRate / f->rate + padding;
  }
  if (f->layer == 3) f->sideInfo = mpeg1 ? (f->channels == 1 ? 17 : 32) : (f->channels == 1 ? 9 : 17);
  return f->length >= 4;
}

bool isInfoFrame(const unsigned char* p, const FrameInfo& f) {
  if (f.layer != 3) return false;
  int at = 4 + (f.crc ? 2 : 0) + f.sideInfo;
  if (at + 4 <= f.length && (std::memcmp(p + at, "Xing", 4) == 0 || std::memcmp(p + at, "Info", 4) == 0)) return true;
  return 36 + 4 <= f.length && std::memcmp(p + 36, "VBRI", 4) == 0;
}

void drop(MP3DecInstance* inst, int n) {
  if (n <= 0) return;
  if (n >= inst->held) {
    inst->held = 0;
    return;
  }
  std::memmove(inst->input, inst->input + n, static_cast<size_t>(inst->held - n));
  inst->held -= n;
}

// Brings the next whole sound frame to the front.  Returns true with its
// header when one is held; otherwise keeps the partial bytes that may start
// a frame.
bool frontFrame(MP3DecInstance* inst, FrameInfo* f) {
  for (;;) {
    int at = 0;
    while (at + 4 <= inst->held && !parseHeader(inst->input + at, f)) ++at;
    if (at + 4 > inst->held) {
      // No header: keep the last three bytes, which may begin one.
      drop(inst, inst->held > 3 ? inst->held - 3 : 0);
      inst->nextPcmBytes = 0;
      return false;
    }
    drop(inst, at);
    if (f->length > inst->held) {
      inst->nextPcmBytes = 0;
      return false;
    }
    if (isInfoFrame(inst->input, *f)) {
      drop(inst, f->length);
      continue;
    }
    inst->nextPcmBytes = f->samples * f->channels * 2;
    return true;
  }
}

mpg123_handle* handleOf(MP3DecInstance* inst) { return static_cast<mpg123_handle*>(inst->decoder); }

void closeDecoder(MP3DecInstance* inst) {
  if (mpg123_handle* mh = handleOf(inst)) {
    mpg123_close(mh);
    mpg123_delete(mh);
  }
  inst->decoder = nullptr;
}

}  // namespace

MP3DEC_API int MP3DecInit(MP3DecInstance* inst) {
  if (!inst) return MP3DEC_ERROR;
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  closeDecoder(inst);
  inst->samplingFrequency = inst->channels = inst->layer = inst->version = inst->bitRate = 0;
  inst->held = inst->pcmBytes = inst->nextPcmBytes = 0;
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (!mh) return MP3DEC_ERROR;
  // Whole frames are fed one at a time, so no look-ahead is needed and every
  // frame gives its own PCM at once; every frame is kept whole (no gapless
  // trimming), in its own rate and channel count.
  mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(mh) != MPG123_OK) {
    mpg123_delete(mh);
    return MP3DEC_ERROR;
  }
  inst->decoder = mh;
  return MP3DEC_OK;
}

MP3DEC_API void MP3DecClearBuffer(MP3DecInstance* inst) {
  if (!inst) return;
  inst->held = 0;
  inst->nextPcmBytes = 0;
}

MP3DEC_API void MP3DecEnd(MP3DecInstance* inst) {
  if (!inst) return;
  closeDecoder(inst);
  inst->held = 0;
  inst->nextPcmBytes = 0;
}

MP3DEC_API int MP3Decode(MP3DecInstance* inst, void* pcm) {
  if (!inst || !pcm) return MP3DEC_ERROR;
  mpg123_handle* mh = handleOf(inst);
  if (!mh) return MP3DEC_ERROR;
  FrameInfo f;
  if (!frontFrame(inst, &f)) return MP3DEC_DRAINED;
  const int want = f.samples * f.channels * 2;
  size_t done = 0;
  int r = mpg123_decode(mh, inst->input, static_cast<size_t>(f.length), static_cast<unsigned char*>(pcm),
                        static_cast<size_t>(want), &done);
  while (r == MPG123_NEW_FORMAT && done < static_cast<size_t>(want)) {
    size_t more = 0;
    r = mpg123_decode(mh, nullptr, 0, static_cast<unsigned char*>(pcm) + done, static_cast<size_t>(want) - done, &more);
    done += more;
  }
  drop(inst, f.length);
  inst->samplingFrequency = f.rate;
  inst->channels = f.channels;
  inst->layer = f.layer;
  inst->version = f.version;
  inst->bitRate = f.bitRate;
  inst->pcmBytes = want;
  FrameInfo next;
  frontFrame(inst, &next);
  if (r == MPG123_ERR || done == 0) {
    std::memset(pcm, 0, static_cast<size_t>(want));
    return MP3DEC_ERROR;
  }
  // A frame the decoder could only partly rebuild (its bit reservoir lies
  // before the stream's start) is completed with silence.
  if (done < static_cast<size_t>(want))
    std::memset(static_cast<unsigned char*>(pcm) + done, 0, static_cast<size_t>(want) - done);
  return MP3DEC_OK;
}

MP3DEC_API int MP3DecQueryChannel(MP3DecInstance* inst) { return inst ? inst->channels : 0; }

MP3DEC_API int MP3DecQuerySamplingFrequency(MP3DecInstance* inst) { return inst ? inst->samplingFrequency : 0; }

MP3DEC_API int MP3DecIsBufferEmpty(MP3DecInstance* inst) {
  if (!inst) return 1;
  FrameInfo f;
  return frontFrame(inst, &f) ? 0 : 1;
}

MP3DEC_API unsigned char* MP3DecQueryBufferPointer(MP3DecInstance* inst) {
  if (!inst) return nullptr;
  // Keep room for a whole feed behind what is held.
  if (inst->held > MP3DEC_INPUT_BYTES - MP3DEC_FEED_BYTES)
    drop(inst, inst->held - (MP3DEC_INPUT_BYTES - MP3DEC_FEED_BYTES));
  return inst->input + inst->held;
}

MP3DEC_API void MP3DecNotifyBufferWrite(MP3DecInstance* inst, int bytes) {
  if (!inst || bytes <= 0) return;
  int room = MP3DEC_INPUT_BYTES - inst->held;
  inst->held += bytes < room ? bytes : room;
}
