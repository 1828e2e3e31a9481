// TAudioCodec: PCM to audio packets and back.  encodeAudio and decodeAudio
// code on the caller's thread; in a decode mode the codec's own thread takes
// packets from its ring (GetBitBuffer) and plays them through a TAudioIO.
//
// Mode (low byte): codec in the high four bits, 1 encode / 2 decode in the
// low four.  0x00 QMAudio, 0x10 sx5363, 0x20 GSM, 0x40 KtxAW (codec modules),
// 0x80/0x90 QCELP fixed rate, 0xA0/0xB0 QCELP variable rate, 0xC0 MP3
// MPEG-1, 0xD0 MP3 MPEG-2.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <platform/thread.h>
#include <platform/types.h>
#include <qpl/qpl.h>

class TRingBuffer;
class TAudioIO;

class TAudioCodec {
public:
  TAudioCodec(TAudioIO* io, int mode);

  // The virtual operations, in their slot order.
  virtual void term();
  virtual void Execute();
  virtual void SetMP3Dec();
  virtual void FinishMP3Dec();
  // Stops the codec thread when it still runs (a derived class with its own
  // Execute stops it in its own destructor), then frees everything.
  virtual ~TAudioCodec();

  TAudioCodec(const TAudioCodec&) = delete;
  TAudioCodec& operator=(const TAudioCodec&) = delete;

  void SetQplObject(IQPLPvHrCodec* codec);
  void SetQplObject(IQPLPvFrCodec* codec);
  void SetQplObject(IQPLPvVrHrCodec* codec);
  void SetQplObject(IQPLPvVrFrCodec* codec);
  void SetMP3Enc(int header);
  int FinishMP3Enc();

  int encodeAudio(char* pcm, int bytes);
  int decodeAudio(char* in, int inLen, char* out, int outLen);

  void FileEnded();
  void SetPause(int on);
  int GetEnabled();
  int GetPacketBytes();
  TRingBuffer* GetBitBuffer();
  void Resume();

  static constexpr int kRingBytes = 20480;

protected:
  void Terminate();
  void WaitFor();

  int mode;
  TRingBuffer* bitBuffer;

private:
  int codecBits() const { return mode & 0xF0; }
  int direction() const { return mode & 0x0F; }
  void setQpl(IQPLPvCodec* codec, int slot);
  IQPLPvCodec* firstQpl() const;
  void stopThread();
  int encodeMp3(char* pcm, int samples);
  int decodeMp3(char* in, int inLen, char* out, int outLen);
  void runFixed();
  void runVariable();
  void runMp3();
  void play(char* pcm, int bytes);

  std::unique_ptr<vy::Thread> thread_;
  std::atomic<int> inputEnded_{0};
  std::atomic<int> terminate_{0};
  std::atomic<int> suspended_{1};
  std::atomic<int> enabled_{0};
  int packetBytes_ = 0;
  vy::Event dataEvent_;
  std::vector<char> packetBuf_;  // the packet or frame being decoded
  std::vector<char> codedBuf_;   // the packet being encoded
  std::vector<char> pcmBuf_;     // decoded PCM
  std::vector<char> carry_;      // MP3 decodeAudio input carried between calls
  TAudioIO* io_;
  std::atomic<int> pause_{0};
  IQPLPvCodec* qpl_[4] = {nullptr, nullptr, nullptr, nullptr};  // half fixed, full fixed, half var, full var
  int channels_ = 1;
};

TAudioCodec* TAudioCodecCreate(TAudioIO* io, int mode);
void TAudioCodecDestroy(TAudioCodec* codec);
