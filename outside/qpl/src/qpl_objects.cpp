// The four codec objects and their factory.
#include <qpl/qpl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "av_decoder.h"
#include "qcelp_encoder.h"
#include "qcelp_tables.h"

namespace {

struct Kind {
  const GUID* clsid;
  const GUID* iid;
  int maxRate;
  bool variable;
};

const Kind kKinds[] = {
    {&CLSID_QPLPvHrCodec, &IID_IQPLPvHrCodec, qpl::kHalf, false},
    {&CLSID_QPLPvVrHrCodec, &IID_IQPLPvVrHrCodec, qpl::kHalf, true},
    {&CLSID_QPLPvFrCodec, &IID_IQPLPvFrCodec, qpl::kFull, false},
    {&CLSID_QPLPvVrFrCodec, &IID_IQPLPvVrFrCodec, qpl::kFull, true},
};

constexpr std::uint8_t kErasure = 14;  // rate byte of an erased frame

template <class Interface>
class CodecObject final : public Interface {
public:
  explicit CodecObject(const Kind& kind) : kind_(kind) {}

  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == *kind_.iid) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  DWORD AddRef() override { return ++refs_; }
  DWORD Release() override {
    const DWORD left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Init(int direction) override {
    encoder_.reset();
    decoder_.reset();
    direction_ = 0;
    if (direction == QPL_ENCODE) {
      encoder_ = std::make_unique<qpl::Encoder>(kind_.maxRate, kind_.variable);
    } else if (direction == QPL_DECODE) {
      decoder_ = std::make_unique<qpl::AvDecoder>();
      if (!decoder_->open()) {
        decoder_.reset();
        return E_FAIL;
      }
    } else {
      return E_INVALIDARG;
    }
    direction_ = direction;
    return S_OK;
  }

  HRESULT GetInfo(QPLCodecInfo* info) override {
    if (!info) return E_POINTER;
    info->packet = static_cast<DWORD>(qpl::kPacketBytes[kind_.maxRate]);
    info->frameBytes = QPL_FRAME_BYTES;
    return S_OK;
  }

  HRESULT Process(int /*flags*/, const void* in, void* out) override {
    if (!in || !out) return E_POINTER;
    if (direction_ == QPL_ENCODE) {
      std::int16_t pcm[160];
      std::memcpy(pcm, in, sizeof pcm);  // caller's buffer may be unaligned
      std::uint8_t packet[QPL_MAX_PACKET];
      int len = encoder_->encode(pcm, packet);
      if (len < 1 || len > QPL_MAX_PACKET) len = 1;
      std::memcpy(out, packet, static_cast<size_t>(len));
      return len;
    }
    if (direction_ == QPL_DECODE) {
      const auto* packet = static_cast<const std::uint8_t*>(in);
      std::int16_t pcm[160] = {};
      const int rate = packet[0];
      if (rate <= kind_.maxRate) {
        decoder_->decode(packet, qpl::kPacketBytes[rate], pcm);
      } else if (rate == kErasure) {
        // A packet of no valid size makes the decoder conceal the frame; the
        // erasure itself is one byte.
        const std::uint8_t erased[2] = {kErasure, 0};
        decoder_->decode(erased, 2, pcm);
      }
      // Any other rate byte (or a rate above what this object carries, whose
      // bytes the caller never supplied) gives silence.
      std::memcpy(out, pcm, sizeof pcm);
      return QPL_FRAME_BYTES;
    }
    return E_FAIL;
  }

private:
  ~CodecObject() = default;

  const Kind& kind_;
  std::atomic<DWORD> refs_{1};
  int direction_ = 0;
  std::unique_ptr<qpl::Encoder> encoder_;
  std::unique_ptr<qpl::AvDecoder> decoder_;
};

template <class Interface>
HRESULT make(const Kind& kind, void** object) {
  auto* obj = new (std::nothrow) CodecObject<Interface>(kind);
  if (!obj) return E_OUTOFMEMORY;
  *object = static_cast<Interface*>(obj);
  return S_OK;
}

}  // namespace

extern "C" QPL_API HRESULT QPLCreateInstance(const GUID& clsid, const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  for (int i = 0; i < 4; ++i) {
    const Kind& k = kKinds[i];
    if (clsid != *k.clsid) continue;
    if (iid != *k.iid) return E_NOINTERFACE;
    switch (i) {
      case 0: return make<IQPLPvHrCodec>(k, object);
      case 1: return make<IQPLPvVrHrCodec>(k, object);
      case 2: return make<IQPLPvFrCodec>(k, object);
      default: return make<IQPLPvVrFrCodec>(k, object);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}
