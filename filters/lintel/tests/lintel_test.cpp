// The MP3 push source: how it empties the lent ring, what it offers, and the
// road lintel -> MP3 decoder -> sonatap against a one-shot decode of the file.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/tempfile.h>
#include <platform/thread.h>

#include "lintel/lintel.h"
#include "sonatap/sonatap.h"

namespace {

class Lintel : public ::testing::Test {
protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(LintelRegisterPlugin(VY_BIN_DIR));
    ASSERT_TRUE(SonatapRegisterPlugin(VY_BIN_DIR));
  }
};

WAVEFORMATEX mp3Format(int rate, int channels, int kbps) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  wf.nChannels = WORD(channels);
  wf.nSamplesPerSec = DWORD(rate);
  wf.nAvgBytesPerSec = DWORD(kbps * 1000 / 8);
  wf.nBlockAlign = 1;
  return wf;
}

std::vector<char> pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = char(i * 7 + 3);
  return v;
}

GstHarness* lintelHarness(TRingBuffer* ring, const WAVEFORMATEX* wf) {
  GstElement* src = gst_element_factory_make(LINTEL_FACTORY, nullptr);
  EXPECT_NE(src, nullptr);
  EXPECT_EQ(LintelIF::Query(src).RegisterLintelIF(ring, wf), S_OK);
  GstHarness* h = gst_harness_new_with_element(src, nullptr, "src");
  gst_object_unref(src);
  return h;
}

std::vector<char> bufferBytes(GstBuffer* b) {
  GstMapInfo m;
  gst_buffer_map(b, &m, GST_MAP_READ);
  std::vector<char> v(reinterpret_cast<char*>(m.data), reinterpret_cast<char*>(m.data) + m.size);
  gst_buffer_unmap(b, &m);
  return v;
}

TEST_F(Lintel, EmptiesTheRingInBuffersOfAtMost64k) {
  std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)> ring(TRingBufferCreate(200000),
                                                            TRingBufferDestroy);
  std::vector<char> small = pattern(5000);
  ring->put(small.data(), int(small.size()));
  WAVEFORMATEX wf = mp3Format(44100, 2, 128);
  GstHarness* h = lintelHarness(ring.get(), &wf);
  gst_harness_play(h);

  GstBuffer* b = gst_harness_pull(h);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bufferBytes(b), small);
  gst_buffer_unref(b);

  std::vector<char> big = pattern(70000);
  ring->put(big.data(), int(big.size()));
  // Empty buffers may come while the ring was empty; the data follows in order.
  std::vector<size_t> sizes;
  std::vector<char> got;
  while (got.size() < big.size()) {
    b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    std::vector<char> v = bufferBytes(b);
    gst_buffer_unref(b);
    if (v.empty()) continue;
    sizes.push_back(v.size());
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 4464}));
  EXPECT_EQ(ring->getDataSize(), 0);

  // The ring is empty now: empty buffers keep coming, and the stream never ends.
  for (int i = 0; i < 2; ++i) {
    b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gst_buffer_get_size(b), 0u);
    gst_buffer_unref(b);
  }
  // Stopping while it waits on the empty ring returns.
  gst_harness_teardown(h);
}

TEST_F(Lintel, WithoutARingOnlyEmptyBuffersCome) {
  GstElement* src = gst_element_factory_make(LINTEL_FACTORY, nullptr);
  GstHarness* h = gst_harness_new_with_element(src, nullptr, "src");
  gst_object_unref(src);
  gst_harness_play(h);
  GstBuffer* b = gst_harness_pull(h);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(gst_buffer_get_size(b), 0u);
  gst_buffer_unref(b);
  gst_harness_teardown(h);
}

TEST_F(Lintel, OffersLayer3WithTheLentFormatAndRefusesOtherLayers) {
  GstElement* src = gst_element_factory_make(LINTEL_FACTORY, nullptr);
  // A format block exactly as large as the struct: only its real size may be read.
  auto* wf = new WAVEFORMATEX(mp3Format(22050, 1, 32));
  EXPECT_EQ(LintelIF::Query(src).RegisterLintelIF(nullptr, wf), S_OK);
  delete wf;
  EXPECT_EQ(LintelIF::Query(src).RegisterLintelIF(nullptr, nullptr), E_POINTER);

  GstPad* pad = gst_element_get_static_pad(src, "src");
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  ASSERT_EQ(gst_caps_get_size(caps), 1u);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  int v = 0;
  EXPECT_STREQ(gst_structure_get_name(s), "audio/mpeg");
  EXPECT_TRUE(gst_structure_get_int(s, "mpegversion", &v) && v == 1);
  EXPECT_TRUE(gst_structure_get_int(s, "layer", &v) && v == 3);
  EXPECT_TRUE(gst_structure_get_int(s, "rate", &v) && v == 22050);
  EXPECT_TRUE(gst_structure_get_int(s, "channels", &v) && v == 1);
  gst_caps_unref(caps);

  struct {
    const char* caps;
    bool accepted;
  } cases[] = {
      {"audio/mpeg, mpegversion=(int)1, layer=(int)3, parsed=(boolean)false, rate=(int)22050, "
       "channels=(int)1",
       true},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)2, rate=(int)22050, channels=(int)1", false},
      {"audio/mpeg, mpegversion=(int)4", false},
      {"audio/x-raw, format=S16LE, rate=(int)22050, channels=(int)1", false},
  };
  for (auto& c : cases) {
    GstCaps* k = gst_caps_from_string(c.caps);
    EXPECT_EQ(bool(gst_pad_query_accept_caps(pad, k)), c.accepted) << c.caps;
    gst_caps_unref(k);
  }
  gst_object_unref(pad);

  // An extension longer than the block is cut at 40 bytes.
  std::vector<BYTE> longBlock(18 + 100, 0xAB);
  WAVEFORMATEX head = mp3Format(44100, 2, 128);
  head.cbSize = 100;
  std::memcpy(longBlock.data(), &head, 18);
  EXPECT_EQ(LintelIF::Query(src).RegisterLintelIF(
                nullptr, reinterpret_cast<const WAVEFORMATEX*>(longBlock.data())),
            S_OK);
  gst_object_unref(src);
}

// ---- The MP3 road -------------------------------------------------------

struct Pcm {
  std::mutex lock;
  std::vector<char> bytes;
  WAVEFORMATEX format{};
};
Pcm g_pcm;

HRESULT collectPcm(BYTE* data, long length, WAVEFORMATEX* format, REFERENCE_TIME, REFERENCE_TIME) {
  std::lock_guard<std::mutex> l(g_pcm.lock);
  g_pcm.bytes.insert(g_pcm.bytes.end(), data, data + length);
  g_pcm.format = *format;
  return S_OK;
}

std::string makeMp3(const std::string& dir, const std::string& name, int rate, int channels,
                    int kbps) {
  std::string path = dir + "/" + name;
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=440:duration=1.5," +
                    std::string("aeval=val(0)*0.6|val(0)*0.3:c=stereo\" -ac ") +
                    std::to_string(channels) + " -ar " + std::to_string(rate) +
                    " -c:a libmp3lame -b:a " + std::to_string(kbps) +
                    "k -write_xing 0 -id3v2_version 0 -write_id3v1 0 -f mp3 \"" + path + "\"";
  if (std::system(cmd.c_str()) != 0) return {};
  return path;
}

// One-shot decode of the whole file through the same parser and decoder.
std::vector<char> decodeFile(const std::string& path, const std::string& chain) {
  std::string desc = "filesrc location=\"" + path + "\" ! " + chain +
                     " ! audioconvert ! audio/x-raw,format=S16LE ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  EXPECT_NE(pipe, nullptr);
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<char> pcm;
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    std::vector<char> v = bufferBytes(gst_sample_get_buffer(s));
    pcm.insert(pcm.end(), v.begin(), v.end());
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return pcm;
}

std::vector<char> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Plays `mp3` through lintel -> chain -> sonatap, feeding the ring in pieces
// from another thread as the player's feeder does, until `expect` bytes of
// PCM came, or at least `enough` came and nothing more comes.
std::vector<char> decodeThroughRing(const std::vector<char>& mp3, const WAVEFORMATEX& wf,
                                    const std::string& chain, size_t expect, size_t enough,
                                    int ringSize) {
  {
    std::lock_guard<std::mutex> l(g_pcm.lock);
    g_pcm.bytes.clear();
  }
  std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)> ring(TRingBufferCreate(ringSize),
                                                            TRingBufferDestroy);
  std::string desc = "lintel name=src ! " + chain + " ! sonatap name=tap";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  EXPECT_NE(pipe, nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* tap = gst_bin_get_by_name(GST_BIN(pipe), "tap");
  EXPECT_EQ(LintelIF::Query(src).RegisterLintelIF(ring.get(), &wf), S_OK);
  EXPECT_EQ(ISonatapCB::Query(tap).SetCallBackFunc(collectPcm, PCMTYPE_IGNORE), S_OK);

  std::atomic<bool> stop{false};
  vy::Thread feeder([&] {
    size_t at = 0;
    while (at < mp3.size() && !stop) {
      int n = std::min<int>(int(mp3.size() - at), std::min(ring->getFreeSize(), 3000));
      if (n > 0) {
        ring->put(const_cast<char*>(mp3.data() + at), n);
        at += size_t(n);
      } else {
        vy::Sleep(2);
      }
    }
  });
  feeder.Resume();
  EXPECT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // A pause of 1.5 s ends the wait only once `enough` came (the rest may
  // never come); short of that, only a minute without progress does.
  size_t last = 0;
  int still = 0;
  for (;;) {
    vy::Sleep(100);
    std::lock_guard<std::mutex> l(g_pcm.lock);
    const size_t got = g_pcm.bytes.size();
    if (got >= expect) break;
    still = got == last ? still + 1 : 0;
    last = got;
    if ((got >= enough && still >= 15) || still >= 600) break;
  }
  stop = true;
  feeder.join();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(tap);
  gst_object_unref(pipe);
  std::lock_guard<std::mutex> l(g_pcm.lock);
  return g_pcm.bytes;
}

TEST_F(Lintel, RingThroughDecoderIntoSonatapGivesTheFilesPcm) {
  std::string dir = vy::makeTempFolder("lintel");
  ASSERT_FALSE(dir.empty());
  struct Case {
    int rate, channels, kbps, announcedRate;
    const char* chain;
    int ringSize;
  } cases[] = {
      {44100, 2, 128, 44100, "mpegaudioparse ! mpg123audiodec", 20480},
      // A 16 kHz stream is announced as 22050 Hz; the decoder takes the rate from the stream.
      {16000, 1, 32, 22050, "mpegaudioparse ! mpg123audiodec", 20480},
      // The decoder the pipeline picks itself, behind a converter.
      {44100, 1, 64, 44100, "decodebin ! audioconvert", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + c.chain);
    std::string path =
        makeMp3(dir, "s" + std::to_string(c.rate) + ".mp3", c.rate, c.channels, c.kbps);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make an MP3";
    std::string fileChain =
        std::string(c.chain).find("decodebin") != std::string::npos ? "decodebin" : c.chain;
    std::vector<char> whole = decodeFile(path, fileChain);
    ASSERT_GT(whole.size(), size_t(c.rate));  // more than half a second
    std::vector<char> mp3 = readAll(path);
    // The stream never ends, so the decoder may still hold its last frame or two.
    size_t frameBytes = 1152 * 2 * size_t(c.channels);
    std::vector<char> got = decodeThroughRing(mp3, mp3Format(c.announcedRate, c.channels, c.kbps),
                                              c.chain, whole.size(), whole.size() - 2 * frameBytes,
                                              c.ringSize);
    ASSERT_GE(got.size() + 2 * frameBytes, whole.size());
    ASSERT_LE(got.size(), whole.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
    std::lock_guard<std::mutex> l(g_pcm.lock);
    EXPECT_EQ(g_pcm.format.nSamplesPerSec, DWORD(c.rate));
    EXPECT_EQ(g_pcm.format.nChannels, c.channels);
    EXPECT_EQ(g_pcm.format.wBitsPerSample, 16);
  }
  vy::removeTree(dir);
}

}  // namespace
