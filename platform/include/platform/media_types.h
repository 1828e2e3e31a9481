// The media types every library shares: stream times, picture and sound
// formats, the blocks that carry captured pictures and sound, and class and
// interface ids.  Their layouts are those of the files and modules that hold
// them, so each is checked field by field below.
#pragma once

#include <cstddef>
#include <cstdint>

#include <platform/types.h>

// Stream times in 100 ns units.
using REFERENCE_TIME = std::int64_t;

using DWORD_PTR = std::uintptr_t;

// A DIB picture's header: a positive height is a bottom-up picture.
struct BITMAPINFOHEADER {
  DWORD biSize = 40;
  LONG biWidth = 0;
  LONG biHeight = 0;
  WORD biPlanes = 1;
  WORD biBitCount = 24;
  DWORD biCompression = 0;  // BI_RGB
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};

// The format of a video stream's pictures.
struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate = 0;
  DWORD dwBitErrorRate = 0;
  REFERENCE_TIME AvgTimePerFrame = 0;
  BITMAPINFOHEADER bmiHeader;
};

// A captured frame: only lpData and dwBufferLength are read.
struct VIDEOHDR {
  unsigned char* lpData = nullptr;
  DWORD dwBufferLength = 0;
  DWORD dwBytesUsed = 0;
  DWORD dwTimeCaptured = 0;
  std::uintptr_t dwUser = 0;
  DWORD dwFlags = 0;
};

constexpr WORD WAVE_FORMAT_PCM = 1;
// A PCM (or compressed) sound format.
struct WAVEFORMATEX {
  WORD wFormatTag = 0;
  WORD nChannels = 0;
  DWORD nSamplesPerSec = 0;
  DWORD nAvgBytesPerSec = 0;
  WORD nBlockAlign = 0;
  WORD wBitsPerSample = 0;
  WORD cbSize = 0;
};

// One block of sound travelling to or from a wave device.
struct WAVEHDR {
  char* lpData = nullptr;     // the samples
  DWORD dwBufferLength = 0;   // bytes at lpData
  DWORD dwBytesRecorded = 0;  // bytes played (output) or recorded (input)
  DWORD_PTR dwUser = 0;       // owner's word (the wave output keeps its session number here)
  DWORD dwFlags = 0;          // WHDR_*
  DWORD dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  DWORD_PTR reserved = 0;
};
constexpr DWORD WHDR_DONE = 0x1;
constexpr DWORD WHDR_PREPARED = 0x2;
constexpr DWORD WHDR_INQUEUE = 0x10;

// A 128-bit class or interface id, laid out as {Data1-Data2-Data3-Data4}.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// The layouts the formats and the modules that share them depend on.
static_assert(sizeof(RECT) == 16);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 && offsetof(BITMAPINFOHEADER, biHeight) == 8 &&
              offsetof(BITMAPINFOHEADER, biPlanes) == 12 && offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biCompression) == 16 && offsetof(BITMAPINFOHEADER, biSizeImage) == 20 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, rcTarget) == 16 && offsetof(VIDEOINFOHEADER, dwBitRate) == 32 &&
              offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40 && offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(WAVEFORMATEX) == 20);
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2 && offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 &&
              offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8 && offsetof(WAVEFORMATEX, nBlockAlign) == 12 &&
              offsetof(WAVEFORMATEX, wBitsPerSample) == 14 && offsetof(WAVEFORMATEX, cbSize) == 16);
// The blocks' layouts on the 64-bit machines the suite is built for.
static_assert(sizeof(void*) != 8 || (sizeof(WAVEHDR) == 48 && offsetof(WAVEHDR, dwBufferLength) == 8 &&
                                     offsetof(WAVEHDR, dwUser) == 16 && offsetof(WAVEHDR, dwFlags) == 24 &&
                                     offsetof(WAVEHDR, lpNext) == 32 && offsetof(WAVEHDR, reserved) == 40));
static_assert(sizeof(void*) != 8 || (sizeof(VIDEOHDR) == 40 && offsetof(VIDEOHDR, dwBufferLength) == 8 &&
                                     offsetof(VIDEOHDR, dwTimeCaptured) == 16 && offsetof(VIDEOHDR, dwUser) == 24 &&
                                     offsetof(VIDEOHDR, dwFlags) == 32));
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 &&
              offsetof(GUID, Data4) == 8);
