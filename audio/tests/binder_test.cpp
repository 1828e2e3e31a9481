// Codec module binders against stand-in modules in a folder of their own.
#include <gtest/gtest.h>

#include <corvane/ring_buffer.h>
#include <platform/msgbox.h>
#include <platform/tempfile.h>
#include <tonmere/audio_codec.h>
#include <tonmere/codec_modules.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Folder {
  explicit Folder(const std::string& dir) { tonmere::setCodecModuleFolder(dir); }
  ~Folder() { tonmere::setCodecModuleFolder({}); }
};

TEST(Binders, BoundOnceThenAlreadyBoundThenFreed) {
  Folder f(TONMERE_FAKE_MODULES);
  EXPECT_EQ(finishGSMDLL(), 0);
  EXPECT_EQ(initGSMDLL(), 1);
  EXPECT_EQ(initGSMDLL(), 0);  // already bound

  // The GSM modes work while the module is bound.
  std::unique_ptr<TAudioCodec> enc(TAudioCodecCreate(nullptr, 0x21));
  ASSERT_EQ(enc->GetEnabled(), 1);
  EXPECT_EQ(enc->GetPacketBytes(), 36);
  std::vector<char> pcm(640, 0x20);
  EXPECT_EQ(enc->encodeAudio(pcm.data(), 640), 72);
  std::vector<char> packet(36);
  ASSERT_EQ(enc->GetBitBuffer()->show(packet.data(), 36), 36);
  EXPECT_EQ(packet[0], 0x20 + 1) << "made with the encode handle";
  enc->term();

  std::unique_ptr<TAudioCodec> dec(TAudioCodecCreate(nullptr, 0x22));
  std::vector<char> out(700);
  EXPECT_EQ(dec->decodeAudio(packet.data(), 36, out.data(), 700), 320);
  dec->term();

  EXPECT_NE(finishGSMDLL(), 0);
  EXPECT_EQ(finishGSMDLL(), 0);
  std::unique_ptr<TAudioCodec> after(TAudioCodecCreate(nullptr, 0x21));
  EXPECT_EQ(after->GetEnabled(), 0);
  after->term();
}

TEST(Binders, ModuleLackingAProcedureIsNotBound) {
  Folder f(TONMERE_FAKE_MODULES);
  EXPECT_EQ(initQMAudioDLL(), 0);
  EXPECT_EQ(finishQMAudioDLL(), 0);
  std::unique_ptr<TAudioCodec> c(TAudioCodecCreate(nullptr, 0x01));
  EXPECT_EQ(c->GetEnabled(), 0);
  c->term();
}

TEST(Binders, Sx5363OpensItsStateAndRunsBothStartUps) {
  Folder f(TONMERE_FAKE_MODULES);
  ASSERT_EQ(initSX5363DLL(), 1);
  std::unique_ptr<TAudioCodec> c(TAudioCodecCreate(nullptr, 0x11));
  ASSERT_EQ(c->GetEnabled(), 1);
  std::vector<char> pcm(960, 0x40);
  EXPECT_EQ(c->encodeAudio(pcm.data(), 960), 40);
  char first = 0;
  c->GetBitBuffer()->show(&first, 1);
  EXPECT_EQ(first, 0x11);  // one encoder and one decoder start-up
  c->term();
  EXPECT_NE(finishSX5363DLL(), 0);
  EXPECT_EQ(finishSX5363DLL(), 0);
}

TEST(Binders, MissingFilesBindNothing) {
  std::string empty = vy::makeTempFolder("tonmere-nomodules");
  Folder f(empty);
  EXPECT_EQ(initMP3DECDLL(), 0);
  EXPECT_EQ(initMP3ENCDLL(), 0);
  EXPECT_EQ(initGSMDLL(), 0);
  EXPECT_EQ(initQMAudioDLL(), 0);
  EXPECT_EQ(initKtxAWDLL(), 0);
  EXPECT_EQ(finishMP3DECDLL(), 0);
  EXPECT_EQ(finishKtxAWDLL(), 0);
  // Only the sx5363 binder says so.
  EXPECT_EQ(initSX5363DLL(), 0);
  EXPECT_EQ(vy::lastPrintedMessageBox(),
            "SX5363DLL Loader Error: sx5363s.dll "
            "\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x44");
  // Without the decoder module an MP3 codec cannot start.
  std::unique_ptr<TAudioCodec> c(TAudioCodecCreate(nullptr, 0xC2));
  c->SetMP3Dec();
  EXPECT_EQ(c->GetEnabled(), 0);
  EXPECT_EQ(vy::lastPrintedMessageBox(), "MP3DecInit Error: MP3 Decoder can't initialize\x81\x44");
  char in[4] = {}, out[8];
  EXPECT_EQ(c->decodeAudio(in, 4, out, 8), -1);
  c->term();
  vy::removeTree(empty);
}

}  // namespace
