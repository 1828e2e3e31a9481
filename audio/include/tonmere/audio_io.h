// TAudioIO: PCM out through a managed wave-out block queue, PCM in through
// two recording buffers.  Device notices go to the owner window as messages:
// MM_WOM_DONE / MM_WIM_DATA (wParam this object, lParam the WAVEHDR*) and
// WM_WAVE_ERROR (lParam the error text, valid until the next error).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/message.h>

#include "tonmere/wave_device.h"
#include "tonmere/wave_types.h"

constexpr UINT WM_WAVE_ERROR = 0x659;

// Wave-out queue status.
struct WOUTSTAT {
  int32_t queued;
  int32_t overrun;
  int32_t underrun;
  int32_t skip;
  int32_t paused;
  int32_t delay;
  int32_t max;
};

class TAudioIO {
public:
  explicit TAudioIO(HWND window);
  // Same, on a given set of wave devices (tests).
  TAudioIO(HWND window, std::shared_ptr<tonmere::WaveSystem> system);
  // Closes both devices.
  ~TAudioIO();
  TAudioIO(const TAudioIO&) = delete;
  TAudioIO& operator=(const TAudioIO&) = delete;

  void WaveOutOpen();                        // 8,000 Hz, 16 bits, mono
  void WaveOutOpen(int rate, int channels);  // 16 bits; rate 0 -> 44,100, channels 0 -> 2
  void WaveOut(char* pcm, int bytes);
  void WaveOutMsgProc(WAVEHDR* block);
  void WaveOutPause(int on);
  void WaveOutReset();
  void WaveOutRestart();
  void WaveOutClose();
  void SetWOutCountMax(int n);
  void SetWOutDelayCount(int n);
  int GetWaveOutCount();
  int GetWaveOutCountMax();
  int GetWaveOutEnable();
  int GetWaveInEnable();
  int GetAudioCBInterval();
  void SetAudioCBInterval(int ms);
  void GetWaveOutStatus(WOUTSTAT* status);

  void WaveInOpen();
  void WaveInOpen(int rate, int channels);
  void WaveInStart();
  void WaveInMsgProc(WAVEHDR* block);
  void WaveInStop();
  void WaveInClose();

  // Bytes of one recording buffer (after WaveInOpen).
  int GetWaveInBufferSize();
  // Largest block WaveOut takes (after WaveOutOpen).
  int GetWaveOutBlockMax();

private:
  struct Block {
    WAVEHDR hdr;
    std::vector<char> data;
  };

  void openOut(const WAVEFORMATEX& format, DWORD needBits, int stagingBytes);
  bool queueBlockLocked(const char* pcm, int bytes);
  void postError(const std::string& text);
  void onBlockDone(WAVEHDR* block);
  void closeOutLocked();
  void openIn(const WAVEFORMATEX& format, int bufferBytes);
  void closeInLocked();

  std::shared_ptr<tonmere::WaveSystem> system_;
  HWND window_;

  std::mutex outLock_;  // the block queue and every wave-out counter
  int outOpen_ = 0;
  int cbInterval_ = 0;
  int countMax_ = 100;
  int delayCount_ = 4;
  int queued_ = 0;
  int paused_ = 0;
  int skip_ = 0;
  int overrun_ = 0;
  int underrun_ = 0;
  int stagingBytes_ = 0;
  DWORD_PTR generation_ = 0;
  std::unique_ptr<tonmere::WaveOutDevice> out_;
  std::deque<Block*> queue_;                  // written, not yet handed back
  std::vector<std::unique_ptr<Block>> pool_;  // every block ever made; lives as long as this object
  std::vector<Block*> free_;

  std::mutex inLock_;
  int inOpen_ = 0;
  int inBufferCount_ = 2;
  int inBufferSize_ = 0;
  std::unique_ptr<tonmere::WaveInDevice> in_;
  std::vector<std::unique_ptr<Block>> inBuffers_;

  std::mutex errorLock_;
  char errorText_[256] = {};
};

TAudioIO* TAudioIOCreate(HWND window);
void TAudioIODestroy(TAudioIO* io);
