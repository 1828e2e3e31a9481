// TMP3Codec: the player's MP3 sound.  It keeps the audio coder's packet ring,
// which the engine fills with the movie's MP3 frames, and decodes it with a
// GStreamer pipeline instead of the coder's own thread: our `lintel` source
// reads the ring, GStreamer's MP3 parser and decoder decode it, and our
// `sonatap` sink hands the PCM to a callback that queues it on the wave
// output, one MP3 frame of samples per block.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <tonmere/audio_codec.h>
#include <tonmere/wave_types.h>

typedef struct _GstElement GstElement;

namespace plyra {

struct AudioProbe;

class TMP3Codec : public TAudioCodec {
public:
  // mode 0xC2 (MPEG-1) or 0xD2 (MPEG-2); `stream` describes the movie's MP3
  // track (kbit/s, Hz, channels).
  TMP3Codec(TAudioIO* io, int mode, const AudioProbe& stream);
  ~TMP3Codec() override;

  // The base term (wave output reset, codec thread ended), then the pipeline
  // stops; the stop flag is set first so a callback waiting for room ends.
  void term() override;
  // The pipeline does the decoding: the codec thread ends at once.
  void Execute() override;
  // Builds the pipeline and runs it; false (after a message box) when it
  // cannot be built or run: playback then goes on without sound.
  void SetMP3Dec() override;
  // Stops the pipeline and waits for its threads; no callback runs after.
  void FinishMP3Dec() override;

  bool pipelineRunning() const { return pipeline_ != nullptr; }
  // Samples (per channel) handed to the wave output so far, and the tick of
  // the last hand-over.
  std::uint64_t samplesDelivered() const { return delivered_.load(); }
  DWORD lastDelivery() const { return lastDelivery_.load(); }
  // Samples one MP3 frame of this stream decodes to.
  int samplesPerFrame() const { return (mode & 0xF0) == 0xC0 ? 1152 : 576; }
  // The wave format announced to lintel (40-byte block's leading record).
  const WAVEFORMATEX& announcedFormat() const { return format_; }

  // The PCM callback registered with sonatap.
  static long GetCurrAudio(unsigned char* data, long length, WAVEFORMATEX* format, long long start, long long end);

private:
  bool buildPipeline();
  void showGraphError(const std::string& step, int hr);

  TAudioIO* io_;
  WAVEFORMATEX format_{};
  GstElement* pipeline_ = nullptr;
  std::atomic<int> stop_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<DWORD> lastDelivery_{0};
};

// The rate lintel is told for a stream of `rate` Hz: 11025, 22050 or 44100.
int AnnouncedMp3Rate(int rate);

}  // namespace plyra
