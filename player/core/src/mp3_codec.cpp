/*
 * Plays an MP3 stream through a GStreamer pipeline instead of the codec's own thread. SetMP3Dec
 * builds and starts it: the source takes compressed bytes from the codec's bit buffer, and the tap
 * at the end hands decoded PCM to GetCurrAudio, which feeds the wave output. A global pointer
 * leads that callback to the codec, and a stop flag gets it out of its wait. Shutdown keeps a
 * fixed order: raise the flag, bring the pipeline to NULL, clear the pointer.
 */
#include "plyra/mp3_codec.h"

#include <gst/gst.h>

#include <cstdio>
#include <mutex>

#include <lintel/lintel.h>
#include <platform/msgbox.h>
#include <platform/thread.h>
#include <sonatap/sonatap.h>
#include <tonmere/audio_io.h>

#include "plyra/movie_info.h"

namespace plyra {

namespace {

// The codec whose pipeline is running (one MP3 stream plays at a time): the
// sonatap callback has no argument of its own to find it by.
std::atomic<TMP3Codec*> g_current{nullptr};
std::mutex g_currentLock;  // held while a callback uses g_current

// The static is set once, on the first call, so a failed start is remembered and later calls
// return false without trying again.
bool gstReady() {
  static const bool ok = [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      if (err) g_error_free(err);
      return false;
    }
    return SonatapRegisterPlugin() && LintelRegisterPlugin();
  }();
  return ok;
}

GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

}  // namespace

// Rounds to one of three rates for the format header: 8000 gives 11025, 16000 gives 22050, and
// both 24000 and 48000 give 44100.
int AnnouncedMp3Rate(int rate) {
  if (rate <= 11025) return 11025;
  if (rate < 22051) return 22050;
  return 44100;
}

TMP3Codec::TMP3Codec(TAudioIO* io, int audioMode, const AudioProbe& stream) : TAudioCodec(io, audioMode), io_(io) {
  format_.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  format_.nChannels = static_cast<WORD>(stream.channels);
  format_.nSamplesPerSec = static_cast<DWORD>(AnnouncedMp3Rate(stream.rate));
  format_.nAvgBytesPerSec = static_cast<DWORD>(stream.bitRate > 0 ? stream.bitRate * 1000 / 8 : 0);
  format_.nBlockAlign = 1;
}

TMP3Codec::~TMP3Codec() {
  FinishMP3Dec();
  // The base destructor would stop the thread through a call of Execute
  // that no longer reaches this class; it ended long ago anyway.
  Terminate();
  Resume();
  WaitFor();
}

void TMP3Codec::Execute() {}

void TMP3Codec::showGraphError(const std::string& step, int hr) {
  char text[512];
  std::snprintf(text, sizeof text, ("FAILED(hr=0x%x) in " + step + "\n").c_str(), static_cast<unsigned>(hr));
  vy::MessageBox(nullptr, text, "PlayWnd Sample", MB_OK);
}

bool TMP3Codec::buildPipeline() {
  if (!gstReady()) {
    showGraphError("gst_init_check(), SonatapRegisterPlugin(), LintelRegisterPlugin()", E_FAIL);
    return false;
  }
  GstElement* pipe = gst_pipeline_new("mp3-playback");
  GstElement* src = make(LINTEL_FACTORY, "Lintel");
  GstElement* parse = make("mpegaudioparse", nullptr);
  GstElement* dec = make("mpg123audiodec", nullptr);
  if (!dec) dec = make("avdec_mp3", nullptr);
  GstElement* conv = make("audioconvert", nullptr);
  GstElement* tap = make(SONATAP_FACTORY, "Sonatap");
  const char* missing = !pipe    ? "gst_pipeline_new()"
                        : !src   ? "gst_element_factory_make(\"lintel\")"
                        : !parse ? "gst_element_factory_make(\"mpegaudioparse\")"
                        : !dec   ? "gst_element_factory_make(\"mpg123audiodec\")"
                        : !conv  ? "gst_element_factory_make(\"audioconvert\")"
                        : !tap   ? "gst_element_factory_make(\"sonatap\")"
                                 : nullptr;
  if (missing) {
    // Nothing is in the pipeline yet, so each element that was made is released by itself; after
    // gst_bin_add_many the pipeline owns them and releasing it is enough.
    for (GstElement* e : {src, parse, dec, conv, tap})
      if (e) gst_object_unref(e);
    if (pipe) gst_object_unref(pipe);
    showGraphError(missing, E_FAIL);
    return false;
  }
  gst_bin_add_many(GST_BIN(pipe), src, parse, dec, conv, tap, nullptr);
  HRESULT hr = LintelIF::Query(src).RegisterLintelIF(GetBitBuffer(), &format_);
  if (FAILED(hr)) {
    gst_object_unref(pipe);
    showGraphError("pMP3IF->RegisterLintelIF(pInputBuff, pwf)", hr);
    return false;
  }
  hr = ISonatapCB::Query(tap).SetCallBackFunc(
      [](BYTE* d, long n, WAVEFORMATEX* f, REFERENCE_TIME s, REFERENCE_TIME e) -> HRESULT {
        return static_cast<HRESULT>(GetCurrAudio(d, n, f, s, e));
      },
      PCMTYPE_IGNORE);
  if (FAILED(hr)) {
    gst_object_unref(pipe);
    showGraphError("pSonatapCB->SetCallBackFunc(GetCurrAudio, PCMTYPE_IGNORE)", hr);
    return false;
  }
  if (!gst_element_link_many(src, parse, dec, conv, tap, nullptr)) {
    gst_object_unref(pipe);
    showGraphError("gst_element_link_many(lintel, mpegaudioparse, decoder, audioconvert, sonatap)", E_FAIL);
    return false;
  }
  pipeline_ = pipe;
  return true;
}

void TMP3Codec::SetMP3Dec() {
  if (pipeline_ || !buildPipeline()) return;
  // The callback can run as soon as the pipeline plays, so the flag, the delivery time and the
  // global pointer are set first; with a null pointer its first blocks would be dropped.
  stop_ = 0;
  lastDelivery_ = vy::GetTickCount();
  g_current = this;
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    showGraphError("gst_element_set_state(PLAYING)", E_FAIL);
    FinishMP3Dec();
  }
}

void TMP3Codec::term() {
  stop_ = 1;
  TAudioCodec::term();
  FinishMP3Dec();
}

void TMP3Codec::FinishMP3Dec() {
  // The callback may be waiting for room in the wave output while the change to NULL waits for the
  // callback; without the flag both could wait for ever.
  stop_ = 1;
  if (pipeline_) {
    // Going to NULL joins the streaming threads: lintel's push and the
    // callback, which sees the stop flag within one wait.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  // Taken only after the pipeline has stopped: the callback needs this lock for its whole loop, so
  // holding it across the state change could deadlock.
  std::lock_guard<std::mutex> g(g_currentLock);
  TMP3Codec* self = this;
  // Clears the pointer only if it still names this codec, so a late finish cannot unhook another
  // one started since.
  g_current.compare_exchange_strong(self, nullptr);
}

long TMP3Codec::GetCurrAudio(unsigned char* data, long length, WAVEFORMATEX* format, long long, long long) {
  std::lock_guard<std::mutex> g(g_currentLock);
  TMP3Codec* c = g_current.load();
  if (!c || !data || length <= 0 || !format) return S_OK;
  const long channels = format->nChannels ? format->nChannels : 1;
  // One MP3 frame of 16-bit PCM: 1152 samples in stereo make 4608 bytes, so a buffer of 10000
  // bytes goes out as 4608, 4608 and 784.
  const long piece = static_cast<long>(c->samplesPerFrame()) * 2 * channels;
  long at = 0;
  while (!c->stop_ && at < length) {
    TAudioIO* io = c->io_;
    // A full or closed output makes the loop wait and look again; on stop the rest of the buffer
    // is dropped.
    if (io && io->GetWaveOutEnable() && io->GetWaveOutCount() < io->GetWaveOutCountMax()) {
      const long n = std::min(piece, length - at);
      io->WaveOut(reinterpret_cast<char*>(data + at), static_cast<int>(n));
      at += n;
      c->delivered_ += static_cast<std::uint64_t>(n / (2 * channels));
      c->lastDelivery_ = vy::GetTickCount();
    } else {
      vy::Sleep(100);
    }
  }
  return S_OK;
}

}  // namespace plyra
