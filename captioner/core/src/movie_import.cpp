// Movie import: after the pre-check (movie_check.cpp), the whole movie is
// decoded into the stores through the movie reader, the video decoder in
// frame-by-frame mode and the audio coder's decodeAudio.
#include "scriblet/movie_import.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "boxwell/mp4_read.h"
#include "corvane/ring_buffer.h"
#include "platform/codepage.h"
#include "qpl/qpl.h"
#include "scriblet/caption_model.h"
#include "scriblet/markup.h"
#include "tonmere/audio_codec.h"
#include "tonmere/codec_modules.h"
#include "vidmelt/vdec_thread.h"

namespace scriblet {

namespace {

// Keeps the MP3 decoder module bound for one import at most.
class Mp3Module {
public:
  void bind() { bound_ = initMP3DECDLL() == 1; }
  bool bound() const { return bound_; }
  ~Mp3Module() {
    if (bound_) finishMP3DECDLL();
  }

private:
  bool bound_ = false;
};

struct QplObject {
  IQPLPvCodec* object = nullptr;
  ~QplObject() {
    if (object) object->Release();
  }
};

}  // namespace

int Mp3AudioFormat(std::uint32_t h, int* rate, int* channels, int* codecMode) {
  switch ((h >> 6) & 3) {
    case 1: *channels = 2; break;  // joint stereo
    case 3: *channels = 1; break;
    default: return kImportUnsupported;  // stereo and dual channel
  }
  switch ((h >> 10) & 3) {
    case 0: *rate = 44100; break;
    case 1: *rate = 48000; break;
    case 2: *rate = 32000; break;
    default: return kImportUnsupported;
  }
  switch ((h >> 19) & 3) {
    case 3: *codecMode = 0xC2; break;
    case 2:
      *rate /= 2;
      *codecMode = 0xD2;
      break;
    default: return kImportUnsupported;
  }
  return 0;
}

std::string CoreMessageText(int id, bool japanese) {
  const char* u8 = nullptr;
  switch (id) {
    case kMsgOpenFailed: u8 = japanese ? "ファイルオープンに失敗しました。" : "File open failed."; break;
    case kMsgCodecFailed:
      u8 = japanese ? "オーディオコーデックの初期化に失敗しました。" : "Audio codec initialization failed.";
      break;
    case kMsgUnsupportedAudio:
      u8 = japanese ? "このオーディオ形式には対応していません。" : "Unsupported Audio format.";
      break;
    case kMsgReadFailed: u8 = japanese ? "ファイルの読み込みに失敗しました。" : "File read failed."; break;
    case kMsgSaveFailed: u8 = japanese ? "ファイルを保存できませんでした。" : "File save failed."; break;
    default: return CaptionMessageText(id, japanese);
  }
  return vy::utf8ToCp932(u8);
}

int ImportMessage(int code, bool madeStore) {
  switch (code) {
    case kImportOk: return madeStore ? 0 : kMsgReadFailed;
    case kImportOpenFailed: return kMsgOpenFailed;
    case kImportInvalid: return kMsgInvalidFile;
    case kImportCodecFailed: return kMsgCodecFailed;
    case kImportUnsupported: return kMsgUnsupportedAudio;
    default: return kMsgReadFailed;
  }
}

// ---- import -----------------------------------------------------------------

bool FeedVideoRing(TVDecThread& dec, FMP4Read& reader, std::vector<char>& piece, int* lastRead) {
  TRingBuffer* ring = dec.GetBitBuffer();
  if (!ring) return false;
  int room = ring->getFreeSize();
  while (room > 0) {
    const int want = std::min(room, int(piece.size()));
    const int n = reader.GetVideoBuf(piece.data(), want);
    if (lastRead) *lastRead = n;
    if (n < 1) return false;
    ring->put(piece.data(), n);
    if (want < int(piece.size())) return true;
    room = ring->getFreeSize();
  }
  return true;
}

namespace {

// Sets the audio coder up for the movie's sound; 0, or an import code.
int makeAudioCodec(FMP4Read& reader, Mp3Module& mp3, QplObject& qpl, std::unique_ptr<TAudioCodec>& codec, int* rate,
                   int* channels) {
  mp3.bind();
  const int mode = reader.GetAudioMode();
  *rate = 8000;
  *channels = 1;
  if (mode == -4) return kImportUnsupported;  // neither QCELP nor MP3
  if (mode >= -1 && mode <= 3) {
    static const struct {
      GUID clsid, iid;
      int codecMode;
    } kinds[] = {{CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec, 0x82},
                 {CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, 0x92},
                 {CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec, 0xA2},
                 {CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec, 0xB2}};
    const auto& k = kinds[std::max(mode, 0)];
    void* o = nullptr;
    if (QPLCreateInstance(k.clsid, k.iid, &o) != S_OK || !o) return kImportCodecFailed;
    qpl.object = static_cast<IQPLPvCodec*>(o);
    codec = std::make_unique<TAudioCodec>(nullptr, k.codecMode);
    switch (std::max(mode, 0)) {
      case 0: codec->SetQplObject(static_cast<IQPLPvHrCodec*>(o)); break;
      case 1: codec->SetQplObject(static_cast<IQPLPvFrCodec*>(o)); break;
      case 2: codec->SetQplObject(static_cast<IQPLPvVrHrCodec*>(o)); break;
      default: codec->SetQplObject(static_cast<IQPLPvVrFrCodec*>(o)); break;
    }
    return 0;
  }
  // An MP3 frame header word.
  if (!mp3.bound()) return kImportUnsupported;
  int codecMode;
  const int r = Mp3AudioFormat(std::uint32_t(mode), rate, channels, &codecMode);
  if (r != 0) return r;
  codec = std::make_unique<TAudioCodec>(nullptr, codecMode);
  codec->SetMP3Dec();
  return 0;
}

int importAudio(FMP4Read& reader, bool withVideo, std::unique_ptr<CDecodedAudio>& audio, CProgressSink* progress) {
  Mp3Module mp3;
  QplObject qpl;
  std::unique_ptr<TAudioCodec> codec;
  int rate = 8000, channels = 1;
  int code = makeAudioCodec(reader, mp3, qpl, codec, &rate, &channels);
  if (code == 0) {
    if (progress) {
      const int ms = int(std::min<unsigned>(reader.GetAudioDuration(), 0x1FFFFFFF));
      progress->SetRange(0, withVideo ? 4 * ms : ms);
    }
    audio = std::make_unique<CDecodedAudio>(rate, channels);
    audio->DecodeAll(reader, *codec, progress);
  }
  // The coder's own thread never ran; term lets it end before the delete.
  if (codec) codec->term();
  codec.reset();
  return code;
}

int importVideo(FMP4Read& reader, bool withAudio, std::unique_ptr<CDecodedVideo>& video, CProgressSink* progress,
                const ImportWaits& waits) {
  auto dec = std::make_unique<TVDecThread>(nullptr, nullptr, 4, 0, 1);
  dec->SetNotify(1);
  // The time table: entry 0 is 0, the sample durations follow, with spare
  // entries behind them; it outlives the decoder.
  std::vector<unsigned long> table;
  const unsigned n = reader.GetVideoSttsSampleCount();
  constexpr unsigned kMaxPictures = 1u << 24;  // days of pictures; more is a broken table
  if (n > kMaxPictures) return kImportInvalid;
  if (n != 0) {
    std::vector<unsigned> deltas;
    try {
      deltas.assign(size_t(n), 0);
      table.assign(size_t(n) + 256, 0);
    } catch (const std::bad_alloc&) {
      return kImportInvalid;
    }
    reader.GetVideoSttsSampleDelta(deltas.data());
    for (size_t i = 0; i < deltas.size(); ++i) table[i + 1] = deltas[i];
    dec->SetDecodeTimeTable(n, 90000, table.data());
  }
  dec->Resume();
  // The stream headers kept in the track's decoder information go first
  // (a movie whose first sample repeats them only has them parsed twice).
  {
    const int size = reader.GetVideoDecoderInfo(nullptr, 0);
    if (size > 0 && size <= 4096) {
      std::vector<char> headers(static_cast<size_t>(size));
      reader.GetVideoDecoderInfo(reinterpret_cast<unsigned char*>(headers.data()), size);
      dec->GetBitBuffer()->put(headers.data(), size);
    }
  }
  // Pieces as large as the largest sample, so no picture is too big to feed.
  std::vector<char> piece(size_t(std::max(65536, reader.GetMaxVideoBufferSize())));
  bool fed = FeedVideoRing(*dec, reader, piece);

  MP4VideoESInfo info{0, 0};
  reader.GetVideoESInfo(&info);
  video = std::make_unique<CDecodedVideo>();
  video->SetSize(info.width, info.height, 0);
  const unsigned ms = std::max(reader.GetVideoDuration(), withAudio ? reader.GetAudioDuration() : 0u);
  const int length = int(MulDiv64(ms, kFramesPerSecond, 1000));
  video->SetLength(length);
  if (progress) {
    if (withAudio) progress->SetRange(-(length / 3), length);
    else progress->SetRange(0, length);
    progress->SetPos(0);
  }
  BuildColourTables();

  int code = kImportOk;
  int count = 0;
  bool endPut = false;
  TRingBuffer* ring = dec->GetBitBuffer();
  int lastRead = 1;
  auto topUp = [&] {
    fed = FeedVideoRing(*dec, reader, piece, &lastRead);
    if (!fed && !endPut && ring->getFreeSize() >= 12) {
      // The sequence end code lets the decoder finish the last picture.
      char end[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, char(0xB1)};
      ring->put(end, 12);
      endPut = true;
    }
  };
  for (;;) {
    topUp();
    int retries = waits.retries;
    bool got = false;
    for (;;) {
      if (dec->WaitForOneFrame(waits.waitMs) == WAIT_OBJECT_0) {
        got = true;
        break;
      }
      if (!fed && ring->getDataSize() == 0) {
        // Done, unless a picture is too large for even the empty ring.
        if (lastRead == 0) code = kImportReadFailed;
        break;
      }
      if (--retries <= 0) {
        code = kImportReadFailed;
        break;
      }
      topUp();
    }
    if (!got) break;
    if (video->TakePicture(*dec)) {
      ++count;
      if ((count & 0x15) == 0 && progress) progress->SetPos(video->TimeAt(video->Count() - 1));
    }
    dec->SetDCFlag();
  }
  dec->term();
  dec.reset();
  return code;
}

}  // namespace

int ImportMovie(const std::string& path, std::unique_ptr<CDecodedVideo>& video, std::unique_ptr<CDecodedAudio>& audio,
                CProgressSink* progress, const ImportWaits& waits) {
  if (CheckMovieFile(path) == 0) return kImportInvalid;
  auto reader = std::make_unique<FMP4Read>(nullptr);
  if (reader->ReadFileOpen(path.c_str()) != 0) return kImportOpenFailed;
  if (reader->SearchMOOV() < 0 || reader->ReadMOOV() != 0) return kImportInvalid;
  const int tracks = reader->GetWriteTrak();
  if (tracks & 1) {
    const int code = importAudio(*reader, (tracks & 2) != 0, audio, progress);
    if (code != 0) return code;
    // A sound track that decoded to nothing is a movie without sound.
    if (audio && audio->Total() == 0) audio.reset();
  }
  if (tracks & 2) {
    const int code = importVideo(*reader, (tracks & 1) != 0, video, progress, waits);
    if (code != 0) return code;
  }
  return kImportOk;
}

}  // namespace scriblet
