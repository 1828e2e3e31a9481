// Wave formats, wave block headers and the wave device notices.
#pragma once

#include <cstdint>

#include <platform/types.h>

using DWORD_PTR = std::uintptr_t;

#ifndef VY_WAVEFORMATEX_DEFINED
#define VY_WAVEFORMATEX_DEFINED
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
#endif

#ifndef VY_WAVEHDR_DEFINED
#define VY_WAVEHDR_DEFINED
// One block of sound travelling to or from a wave device.
struct WAVEHDR {
  char* lpData = nullptr;        // the samples
  DWORD dwBufferLength = 0;      // bytes at lpData
  DWORD dwBytesRecorded = 0;     // bytes played (output) or recorded (input)
  DWORD_PTR dwUser = 0;          // owner's word (the wave output keeps its session number here)
  DWORD dwFlags = 0;             // WHDR_*
  DWORD dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  DWORD_PTR reserved = 0;
};
constexpr DWORD WHDR_DONE = 0x1;
constexpr DWORD WHDR_PREPARED = 0x2;
constexpr DWORD WHDR_INQUEUE = 0x10;
#endif

// Device notices (wParam: the sending TAudioIO, lParam: the WAVEHDR*).
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_DATA = 0x3C0;

// Format bits a device reports for the rates it plays natively.
constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
constexpr DWORD WAVE_FORMAT_1M16 = 0x00000004;
constexpr DWORD WAVE_FORMAT_1S16 = 0x00000008;
constexpr DWORD WAVE_FORMAT_2M16 = 0x00000040;
constexpr DWORD WAVE_FORMAT_2S16 = 0x00000080;
constexpr DWORD WAVE_FORMAT_4M16 = 0x00000400;
constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;
