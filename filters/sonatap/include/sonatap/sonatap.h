// sonatap: the PCM grabbing sink element.
//
// Every PCM buffer that reaches the element is handed to a plain callback of
// the program, with the connected wave format and start and end times (100 ns
// units) computed from the bytes delivered so far.  A mask of PCM types, set
// together with the callback, decides which raw-audio caps the sink pad
// accepts, so the pipeline inserts whatever converters give the program the
// PCM it wants.
//
// The element lives in the plug-in libgstsonatap.so (factory "sonatap");
// programs load it from their own folder with SonatapRegisterPlugin() and reach
// its callback registration through ISonatapCB, a GObject interface on the
// element (looked up by name, so programs need not link the plug-in).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include <gstplug/register_plugin.h>
#include <platform/media_types.h>
#include <platform/types.h>

// The program's PCM callback; its result is ignored.  The data and the format
// are valid during the call only.
typedef HRESULT (*PcmSampleCallback)(BYTE* data, long length, WAVEFORMATEX* format,
                                     REFERENCE_TIME start, REFERENCE_TIME end);

// PCM-type mask bits; PCMTYPE_IGNORE accepts any 8-bit or 16-bit PCM.
constexpr int PCMTYPE_IGNORE = -1;
constexpr int PCMTYPE_44K_16BIT_MONO = 0x1;
constexpr int PCMTYPE_44K_16BIT_STEREO = 0x2;
constexpr int PCMTYPE_44K_8BIT_MONO = 0x4;
constexpr int PCMTYPE_44K_8BIT_STEREO = 0x8;
constexpr int PCMTYPE_22K_16BIT_MONO = 0x10;
constexpr int PCMTYPE_22K_16BIT_STEREO = 0x20;
constexpr int PCMTYPE_22K_8BIT_MONO = 0x40;
constexpr int PCMTYPE_22K_8BIT_STEREO = 0x80;
constexpr int PCMTYPE_11K_16BIT_MONO = 0x100;
constexpr int PCMTYPE_11K_16BIT_STEREO = 0x200;
constexpr int PCMTYPE_11K_8BIT_MONO = 0x400;
constexpr int PCMTYPE_11K_8BIT_STEREO = 0x800;
constexpr int PCMTYPE_8K_16BIT_MONO = 0x1000;
constexpr int PCMTYPE_8K_16BIT_STEREO = 0x2000;
constexpr int PCMTYPE_8K_8BIT_MONO = 0x4000;
constexpr int PCMTYPE_8K_8BIT_STEREO = 0x8000;

// The mask bit of a PCM format (0 when the format has none).
constexpr int SonatapPcmTypeBit(DWORD rate, int bits, int channels) {
  int r = rate == 44100 ? 0 : rate == 22050 ? 1 : rate == 11025 ? 2 : rate == 8000 ? 3 : -1;
  int b = bits == 16 ? 0 : bits == 8 ? 1 : -1;
  int c = channels == 1 ? 0 : channels == 2 ? 1 : -1;
  if (r < 0 || b < 0 || c < 0) return 0;
  return 1 << (r * 4 + b * 2 + c);
}

// Element factory name (in place of a class id) and interface type name.
inline constexpr const char* SONATAP_FACTORY = "sonatap";
inline constexpr const char* SONATAP_CB_TYPE_NAME = "SonatapCB";
inline constexpr const char* SONATAP_PLUGIN_FILE = "libgstsonatap.so";

// Layout of the element's callback interface (shared with the plug-in).
struct SonatapCBInterface {
  GTypeInterface parent;
  HRESULT (*SetCallBackFunc)(GstElement* self, PcmSampleCallback fn, int pcmTypeMask);
};

// The callback registration of one sonatap element.
class ISonatapCB {
public:
  ISonatapCB() = default;
  // Empty when `element` is not a sonatap.
  static ISonatapCB Query(GstElement* element) {
    ISonatapCB cb;
    GType t = g_type_from_name(SONATAP_CB_TYPE_NAME);
    if (t == 0 || element == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(element, t)) return cb;
    cb.element_ = element;
    cb.vtable_ = G_TYPE_INSTANCE_GET_INTERFACE(element, t, SonatapCBInterface);
    return cb;
  }
  explicit operator bool() const { return vtable_ != nullptr; }
  // Stores the callback (null: samples are only consumed) and the mask; call
  // before the sink pad is linked so that the mask governs the negotiation.
  HRESULT SetCallBackFunc(PcmSampleCallback fn, int pcmTypeMask) const {
    if (vtable_ == nullptr) return E_POINTER;
    return vtable_->SetCallBackFunc(element_, fn, pcmTypeMask);
  }

private:
  GstElement* element_ = nullptr;
  const SonatapCBInterface* vtable_ = nullptr;
};

// Loads the plug-in from `folder` (default: the program's own folder) into the
// default registry.  gst_init must have run.  True when the factory exists.
inline bool SonatapRegisterPlugin(const std::string& folder = {}) {
  return gstplug::registerPlugin(SONATAP_FACTORY, SONATAP_PLUGIN_FILE, folder);
}
