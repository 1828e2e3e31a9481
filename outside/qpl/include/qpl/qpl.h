// Qpl: QCELP-13K speech codec objects.
//
// A program makes one of four codec objects with QPLCreateInstance, gives it
// a direction with Init (1 encode, 2 decode) and then codes one 20 ms frame
// per Process call: 160 samples of 8 kHz 16-bit mono PCM (320 bytes) to one
// packet, or one packet back to 320 bytes of PCM.
//
//   object                      packet
//   IQPLPvHrCodec   half, fixed      17 bytes (rate byte 3)
//   IQPLPvVrHrCodec half, variable   1, 4, 8 or 17 bytes
//   IQPLPvFrCodec   full, fixed      35 bytes (rate byte 4)
//   IQPLPvVrFrCodec full, variable   1, 4, 8, 17 or 35 bytes
//
// A packet begins with its rate byte 0..4, which gives its whole length:
// 1, 4, 8, 17 or 35 bytes (QCELP-13K, the packet layout of a QCP file).
//
// Objects are reference counted: QPLCreateInstance hands out one reference;
// the last Release frees the object.
#pragma once

#include <cstdint>

#include <platform/media_types.h>
#include <platform/types.h>

#if defined(__GNUC__)
#define QPL_API __attribute__((visibility("default")))
#else
#define QPL_API
#endif

// Class ids and interface ids, all ending -5981-11D3-A1B4-00805F9B5695.
#define QPL_GUID_TAIL \
  0x5981, 0x11D3, { 0xA1, 0xB4, 0x00, 0x80, 0x5F, 0x9B, 0x56, 0x95 }
inline constexpr GUID CLSID_QPLPvHrCodec = {0xED117979, QPL_GUID_TAIL};
inline constexpr GUID IID_IQPLPvHrCodec = {0xED11797A, QPL_GUID_TAIL};
inline constexpr GUID CLSID_QPLPvVrHrCodec = {0xED11797B, QPL_GUID_TAIL};
inline constexpr GUID IID_IQPLPvVrHrCodec = {0xED11797C, QPL_GUID_TAIL};
inline constexpr GUID CLSID_QPLPvFrCodec = {0xED11797D, QPL_GUID_TAIL};
inline constexpr GUID IID_IQPLPvFrCodec = {0xED11797E, QPL_GUID_TAIL};
inline constexpr GUID CLSID_QPLPvVrFrCodec = {0xED11797F, QPL_GUID_TAIL};
inline constexpr GUID IID_IQPLPvVrFrCodec = {0xED117980, QPL_GUID_TAIL};
#undef QPL_GUID_TAIL

// Directions for Init.
constexpr int QPL_ENCODE = 1;
constexpr int QPL_DECODE = 2;

// Bytes of PCM per 20 ms frame (160 samples, 16-bit, 8 kHz, mono).
constexpr int QPL_FRAME_BYTES = 320;
// Largest packet (rate 1, rate byte included).
constexpr int QPL_MAX_PACKET = 35;

// The 8-byte record GetInfo fills.  The low 16 bits of `packet` are the
// packet size in bytes (the largest one for the variable-rate objects);
// `frameBytes` is the PCM bytes per frame (320).
struct QPLCodecInfo {
  DWORD packet;
  DWORD frameBytes;
};
static_assert(sizeof(QPLCodecInfo) == 8, "GetInfo fills an 8-byte record");

// The slot order all four codec interfaces share.
struct IQPLPvCodec {
  // Reference counting.  QueryInterface answers the object's own interface
  // id only.
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual DWORD AddRef() = 0;
  virtual DWORD Release() = 0;

  // 1 prepares encoding, 2 decoding.  Every call starts from a fresh state
  // (a player keeps one object across movies and calls Init for each).
  // Any other direction: E_INVALIDARG.
  virtual HRESULT Init(int direction) = 0;

  // Fills the 8-byte record; E_POINTER for null.
  virtual HRESULT GetInfo(QPLCodecInfo* info) = 0;

  // Codes one frame; `flags` is 1.
  //  - encoding: `in` holds 320 bytes of PCM, `out` receives one packet of at
  //    most 35 bytes; the result is the packet's length (1..35).
  //  - decoding: `in` holds one packet (its rate byte first; the bytes its
  //    rate gives are read), `out` receives 320 bytes of PCM; the result is
  //    320.  An erasure (rate byte 14) is concealed from the frames before;
  //    any other rate byte above 4, or above the object's own rate (3 for
  //    the half-rate objects), gives 320 bytes of silence and reads nothing
  //    more.
  // Before Init, or with a null pointer, nothing is written and the result
  // is E_FAIL / E_POINTER.
  virtual HRESULT Process(int flags, const void* in, void* out) = 0;

protected:
  ~IQPLPvCodec() = default;
};

// The four kinds are distinct types (callers overload on them) with the same
// slots.
struct IQPLPvHrCodec : IQPLPvCodec {};
struct IQPLPvFrCodec : IQPLPvCodec {};
struct IQPLPvVrHrCodec : IQPLPvCodec {};
struct IQPLPvVrFrCodec : IQPLPvCodec {};

// Makes the object of `clsid` when `iid` is its interface and stores it in
// *object with one reference: S_OK (0).  Otherwise *object becomes null and
// the result is CLASS_E_CLASSNOTAVAILABLE (unknown class), E_NOINTERFACE
// (class and interface do not match) or E_POINTER (null address).
extern "C" QPL_API HRESULT QPLCreateInstance(const GUID& clsid, const GUID& iid, void** object);
