// qcelp-encode --rate full|half|variable IN.wav OUT.qcp
// Codes a 16-bit PCM WAV file to QCELP-13K in a QCP file through the qpl
// codec objects; other sampling rates are resampled to 8 kHz.
#include <qpl/qpl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qcp_file.h"
#include "wav_file.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

int usage() {
  std::fprintf(stderr, "usage: qcelp-encode --rate full|half|variable IN.wav OUT.qcp\n");
  return 2;
}

bool resampleTo8k(qpl::WavAudio& a, std::string& error) {
  if (a.sampleRate == 8000 || a.samples.empty()) {
    a.sampleRate = 8000;
    return true;
  }
  SwrContext* swr = nullptr;
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 8000, &mono, AV_SAMPLE_FMT_S16, a.sampleRate, 0, nullptr) <
          0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    error = "cannot set up the resampler";
    return false;
  }
  const int outMax = static_cast<int>(swr_get_out_samples(swr, static_cast<int>(a.samples.size()))) + 64;
  std::vector<std::int16_t> out(static_cast<size_t>(outMax));
  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(a.samples.data())};
  std::uint8_t* o[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
  int got = swr_convert(swr, o, outMax, in, static_cast<int>(a.samples.size()));
  if (got >= 0) {
    std::uint8_t* o2[1] = {reinterpret_cast<std::uint8_t*>(out.data() + got)};
    const int more = swr_convert(swr, o2, outMax - got, nullptr, 0);
    if (more > 0) got += more;
  }
  swr_free(&swr);
  if (got < 0) {
    error = "resampling failed";
    return false;
  }
  out.resize(static_cast<size_t>(got));
  a.samples.swap(out);
  a.sampleRate = 8000;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rate, in, out;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rate") && i + 1 < argc) {
      rate = argv[++i];
    } else if (in.empty()) {
      in = argv[i];
    } else if (out.empty()) {
      out = argv[i];
    } else {
      return usage();
    }
  }
  if (in.empty() || out.empty()) return usage();
  const GUID* clsid;
  const GUID* iid;
  qpl::QcpStream stream;
  if (rate == "full") {
    clsid = &CLSID_QPLPvFrCodec;
    iid = &IID_IQPLPvFrCodec;
  } else if (rate == "half") {
    clsid = &CLSID_QPLPvHrCodec;
    iid = &IID_IQPLPvHrCodec;
    stream.packetSize = 17;
  } else if (rate == "variable") {
    clsid = &CLSID_QPLPvVrFrCodec;
    iid = &IID_IQPLPvVrFrCodec;
    stream.variable = true;
  } else {
    return usage();
  }

  qpl::WavAudio audio;
  std::string error;
  if (!qpl::readWavFile(in, audio, &error) || !resampleTo8k(audio, error)) {
    std::fprintf(stderr, "qcelp-encode: %s\n", error.c_str());
    return 1;
  }
  IQPLPvCodec* codec = nullptr;
  if (QPLCreateInstance(*clsid, *iid, reinterpret_cast<void**>(&codec)) != S_OK || !codec ||
      codec->Init(QPL_ENCODE) != S_OK) {
    std::fprintf(stderr, "qcelp-encode: cannot create the QCELP encoder\n");
    if (codec) codec->Release();
    return 1;
  }
  // Cover the whole input, including the encoder's look-ahead.
  std::vector<std::int16_t>& pcm = audio.samples;
  const size_t frames = (pcm.size() + 40 + 159) / 160;
  pcm.resize(frames * 160, 0);
  for (size_t f = 0; f < frames; ++f) {
    std::uint8_t packet[QPL_MAX_PACKET];
    const HRESULT len = codec->Process(1, pcm.data() + f * 160, packet);
    if (len < 1 || len > QPL_MAX_PACKET) {
      std::fprintf(stderr, "qcelp-encode: encoder failed\n");
      codec->Release();
      return 1;
    }
    stream.packets.emplace_back(packet, packet + len);
  }
  codec->Release();
  if (!qpl::writeQcpFile(out, stream, &error)) {
    std::fprintf(stderr, "qcelp-encode: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
