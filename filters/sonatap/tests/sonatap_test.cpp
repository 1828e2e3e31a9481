// The PCM grabbing sink: which caps the mask lets through, the times the
// callback gets, and what happens without a callback.
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sonatap/sonatap.h"

namespace {

// One recorded callback: the samples are copied out and the format is held by value, so a test can
// look at them after the pipeline has been torn down.
struct Call {
  std::vector<BYTE> data;
  WAVEFORMATEX format;
  REFERENCE_TIME start, end;
};

// Guards g_calls, because in a running pipeline the callback comes on a streaming thread and not
// on the test's own.
std::mutex g_lock;
std::vector<Call> g_calls;

HRESULT recordPcm(BYTE* data, long length, WAVEFORMATEX* format, REFERENCE_TIME start,
                  REFERENCE_TIME end) {
  std::lock_guard<std::mutex> l(g_lock);
  g_calls.push_back({std::vector<BYTE>(data, data + length), *format, start, end});
  return S_OK;
}

class Sonatap : public ::testing::Test {
protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // A failed registration ends the set-up here and gtest skips the test body, so no test goes on
    // without the element.
    ASSERT_TRUE(SonatapRegisterPlugin(VY_BIN_DIR));
    std::lock_guard<std::mutex> l(g_lock);
    // The list is global and outlives a test, so calls left by the one before would upset the
    // counts checked below.
    g_calls.clear();
  }
};

// The caller owns the caps returned; accepts() and gst_harness_set_src_caps both take them over,
// so the tests never free them.
GstCaps* pcmCaps(const char* format, int rate, int channels) {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout",
                             G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate, "channels",
                             G_TYPE_INT, channels, nullptr);
}

// Asks the sink's pad directly, with nothing linked or pushed. It uses up the caller's reference
// to the caps.
bool accepts(GstElement* sink, GstCaps* caps) {
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  bool ok = gst_pad_query_accept_caps(pad, caps);
  gst_object_unref(pad);
  gst_caps_unref(caps);
  return ok;
}

// Fills the buffer with seed, seed + 1 and so on, wrapping at 256, so both its first and last byte
// tell which buffer it was. Pushing it hands it over to the harness.
GstBuffer* pcmBuffer(size_t bytes, BYTE seed) {
  GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo m;
  gst_buffer_map(b, &m, GST_MAP_WRITE);
  for (size_t i = 0; i < bytes; ++i) m.data[i] = static_cast<BYTE>(seed + i);
  gst_buffer_unmap(b, &m);
  // Time stamps that have nothing to do with the byte count: they must be ignored.
  GST_BUFFER_PTS(b) = 123 * GST_SECOND;
  GST_BUFFER_DURATION(b) = 7 * GST_MSECOND;
  return b;
}

TEST_F(Sonatap, IsFoundThroughItsInterfaceOnly) {
  GstElement* sink = gst_element_factory_make(SONATAP_FACTORY, nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(ISonatapCB::Query(sink));
  GstElement* other = gst_element_factory_make("fakesink", nullptr);
  EXPECT_FALSE(ISonatapCB::Query(other));
  // Even when the element lacks the interface, the object that Query returns can be called and
  // answers E_POINTER.
  EXPECT_EQ(ISonatapCB::Query(other).SetCallBackFunc(recordPcm, -1), E_POINTER);
  gst_object_unref(other);
  gst_object_unref(sink);
}

TEST_F(Sonatap, MaskDecidesWhichPcmCapsAreAccepted) {
  GstElement* sink = gst_element_factory_make(SONATAP_FACTORY, nullptr);
  ASSERT_NE(sink, nullptr);
  ISonatapCB cb = ISonatapCB::Query(sink);
  const int rates[] = {44100, 22050, 11025, 8000};
  // Every bit of the table accepts its own format and nothing else does.
  for (int rate : rates)
    for (int bits : {16, 8})
      for (int channels : {1, 2}) {
        // Four rates, two sample sizes and two channel counts make 16 combinations, as many as
        // 0xFFFF has bits.
        int bit = SonatapPcmTypeBit(rate, bits, channels);
        ASSERT_NE(bit, 0);
        const char* f = bits == 16 ? "S16LE" : "U8";
        SCOPED_TRACE(std::to_string(rate) + "/" + f + "/" + std::to_string(channels));
        cb.SetCallBackFunc(recordPcm, bit);
        EXPECT_TRUE(accepts(sink, pcmCaps(f, rate, channels)));
        // The opposite mask: the other bits of 0xFFFF are set and this one is clear, so acceptance
        // here would mean that another bit lets the format through.
        cb.SetCallBackFunc(recordPcm, 0xFFFF & ~bit);
        EXPECT_FALSE(accepts(sink, pcmCaps(f, rate, channels)));
      }

  // PCMTYPE_IGNORE lifts the limits on rate and channels, as 48000/6 shows, but not the one on
  // sample format. 0xFFFF is narrower: it still refuses 48000 Hz, and a mask of 0 refuses even
  // 8000 Hz mono.
  struct Case {
    int mask;
    const char* format;
    int rate, channels;
    bool accepted;
  } cases[] = {
      {PCMTYPE_8K_16BIT_MONO, "S16LE", 44100, 2, false},
      {PCMTYPE_8K_16BIT_MONO, "S16LE", 8000, 1, true},
      {PCMTYPE_8K_16BIT_MONO, "U8", 8000, 1, false},
      {PCMTYPE_IGNORE, "S16LE", 48000, 2, true},
      {PCMTYPE_IGNORE, "S16LE", 48000, 6, true},
      {PCMTYPE_IGNORE, "U8", 96000, 1, true},
      {PCMTYPE_IGNORE, "F32LE", 44100, 2, false},  // not integer PCM
      {PCMTYPE_IGNORE, "S16BE", 44100, 2, false},
      {0xFFFF, "S16LE", 48000, 2, false},  // a rate with no bit
      {0, "S16LE", 8000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + c.format + " " + std::to_string(c.rate) + "/" +
                 std::to_string(c.channels));
    cb.SetCallBackFunc(recordPcm, c.mask);
    EXPECT_EQ(accepts(sink, pcmCaps(c.format, c.rate, c.channels)), c.accepted);
  }
  // Compressed sound is refused whatever the mask.
  for (int mask : {PCMTYPE_IGNORE, 0xFFFF}) {
    cb.SetCallBackFunc(recordPcm, mask);
    EXPECT_FALSE(accepts(
        sink, gst_caps_from_string("audio/mpeg, mpegversion=(int)1, layer=(int)3, rate=(int)44100, "
                                   "channels=(int)2")));
    EXPECT_FALSE(accepts(sink, gst_caps_from_string("video/x-raw, format=BGR, width=8, height=8")));
  }
  gst_object_unref(sink);
}

TEST_F(Sonatap, TimesComeFromTheByteCountAndTheConnectedFormat) {
  GstHarness* h = gst_harness_new(SONATAP_FACTORY);
  // The mask has to be set before the caps are sent. PCMTYPE_IGNORE also lets the U8 question
  // below succeed, so that question could disturb the connected format if the sink stored it.
  ISonatapCB::Query(h->element).SetCallBackFunc(recordPcm, PCMTYPE_IGNORE);
  gst_harness_set_src_caps(h, pcmCaps("S16LE", 8000, 1));  // 16,000 bytes per second
  // Asking about another format must not change the connected one.
  EXPECT_TRUE(accepts(h->element, pcmCaps("U8", 44100, 2)));
  // 3200 bytes at 16,000 per second last 0.2 s, or 2,000,000 units of 100 ns. Timed as U8 44100
  // stereo, at 88,200 bytes per second, they would last only about 0.036 s.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(gst_harness_push(h, pcmBuffer(3200, BYTE(i))), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, pcmBuffer(1, 9)), GST_FLOW_OK);
  gst_harness_teardown(h);

  std::lock_guard<std::mutex> l(g_lock);
  ASSERT_EQ(g_calls.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Times start at 0 and run on from buffer to buffer; the 123 s stamp set in pcmBuffer must not
    // show up here.
    EXPECT_EQ(g_calls[i].start, i * 2000000);
    EXPECT_EQ(g_calls[i].end, (i + 1) * 2000000);
    ASSERT_EQ(g_calls[i].data.size(), 3200u);
    EXPECT_EQ(g_calls[i].data[0], BYTE(i));
    // The cast wraps as the filling did: for i = 2, 3201 modulo 256 is 129.
    EXPECT_EQ(g_calls[i].data[3199], BYTE(i + 3199));
  }
  // One more byte: 1/16000 s, truncated to 100 ns units.
  EXPECT_EQ(g_calls[3].start, 6000000);
  // 9601 bytes in all: 9601 * 10,000,000 / 16,000 = 6,000,625.
  EXPECT_EQ(g_calls[3].end, 6000625);
  const WAVEFORMATEX& f = g_calls[0].format;
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.nChannels, 1);
  EXPECT_EQ(f.nSamplesPerSec, 8000u);
  // Derived fields: a block is 1 channel * 16 bits / 8 = 2 bytes, and 8000 blocks a second make
  // 16,000 bytes.
  EXPECT_EQ(f.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(f.nBlockAlign, 2);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.cbSize, 0);
}

TEST_F(Sonatap, WithoutCallbackSamplesAreConsumedAndNotCounted) {
  GstHarness* h = gst_harness_new(SONATAP_FACTORY);
  gst_harness_set_src_caps(h, pcmCaps("U8", 11025, 2));  // 22,050 bytes per second
  for (int i = 0; i < 5; ++i) ASSERT_EQ(gst_harness_push(h, pcmBuffer(4410, 0)), GST_FLOW_OK);
  // Installed after the caps were set, with the mask bit of the format already connected, so the
  // sound goes on without new caps.
  ISonatapCB::Query(h->element).SetCallBackFunc(recordPcm, PCMTYPE_11K_8BIT_STEREO);
  ASSERT_EQ(gst_harness_push(h, pcmBuffer(4410, 0)), GST_FLOW_OK);
  gst_harness_teardown(h);
  std::lock_guard<std::mutex> l(g_lock);
  ASSERT_EQ(g_calls.size(), 1u);
  // Had the five earlier buffers been counted, the start would be 5 * 2,000,000 = 10,000,000.
  EXPECT_EQ(g_calls[0].start, 0);
  EXPECT_EQ(g_calls[0].end, 2000000);
  EXPECT_EQ(g_calls[0].format.nBlockAlign, 2);
  EXPECT_EQ(g_calls[0].format.wBitsPerSample, 8);
}

// In a pipeline the mask makes the converters deliver what it asks for.
TEST_F(Sonatap, MaskDrivesConversionInAPipeline) {
  // 20 buffers of 4410 samples at 44100 Hz give exactly two seconds. The caps filter fixes the
  // source format, so reaching 8000 Hz mono is left to the two converters.
  GstElement* pipe = gst_parse_launch(
      "audiotestsrc num-buffers=20 samplesperbuffer=4410 ! "
      "audio/x-raw,rate=44100,channels=2,format=S16LE ! audioconvert ! audioresample ! "
      "sonatap name=tap",
      nullptr);
  ASSERT_NE(pipe, nullptr);
  GstElement* tap = gst_bin_get_by_name(GST_BIN(pipe), "tap");
  // Set before the pipeline starts, since the converters settle their output format from what the
  // sink accepts at negotiation.
  ISonatapCB::Query(tap).SetCallBackFunc(recordPcm, PCMTYPE_8K_16BIT_MONO);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  // The wait is bounded: after 20 s without end of stream or error the message is null and the
  // test fails instead of hanging.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
  gst_message_unref(msg);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, so no further callback can add to g_calls while it
  // is read.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(tap);
  gst_object_unref(pipe);

  std::lock_guard<std::mutex> l(g_lock);
  ASSERT_FALSE(g_calls.empty());
  size_t total = 0;
  REFERENCE_TIME expectStart = 0;
  // How the resampler cuts the sound into buffers is not fixed, so the loop checks that each call
  // starts where the one before ended, and sums the bytes.
  for (const Call& c : g_calls) {
    EXPECT_EQ(c.format.nSamplesPerSec, 8000u);
    EXPECT_EQ(c.format.nChannels, 1);
    EXPECT_EQ(c.format.wBitsPerSample, 16);
    EXPECT_EQ(c.start, expectStart);
    expectStart = c.end;
    total += c.data.size();
  }
  // Two seconds of sound at 16,000 bytes per second (the resampler may keep a few samples).
  EXPECT_NEAR(double(total), 32000.0, 200.0);
  // Two seconds are 2e7 units of 100 ns; the one percent allowed is 20 ms.
  EXPECT_NEAR(double(g_calls.back().end), 2e7, 2e7 * 0.01);
}

}  // namespace
