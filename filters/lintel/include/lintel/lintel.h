// lintel: the MP3 push-source element.
//
// The element empties a TRingBuffer that the program lends it into buffers of
// at most 65,536 bytes and pushes them as MPEG-1 layer 3 audio (the bytes go
// out as they lie in the ring; a parser downstream finds the frames).  An
// empty ring gives an empty buffer every 100 ms.  The stream never ends by
// itself: it runs until the pipeline is stopped.
//
// The element lives in the plug-in libgstlintel.so (factory "lintel");
// programs load it with LintelRegisterPlugin() and lend it the ring and the
// MP3 wave format through LintelIF, a GObject interface on the element.
#pragma once

#include <gst/gst.h>

#include <string>

#include <corvane/ring_buffer.h>
#include <gstplug/register_plugin.h>
#include <platform/media_types.h>
#include <platform/types.h>

constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x55;
// Size of the format block the element keeps (a WAVEFORMATEX and room for its extension).
constexpr int LINTEL_FORMAT_BLOCK = 40;
// Largest buffer the element pushes.
constexpr int LINTEL_MAX_BUFFER = 65536;

inline constexpr const char* LINTEL_FACTORY = "lintel";
inline constexpr const char* LINTEL_IF_TYPE_NAME = "LintelIF";
inline constexpr const char* LINTEL_PLUGIN_FILE = "libgstlintel.so";

// Layout of the element's registration interface (shared with the plug-in).
struct LintelIFInterface {
  GTypeInterface parent;
  HRESULT (*RegisterLintelIF)(GstElement* self, TRingBuffer* ring, const WAVEFORMATEX* format);
};

class LintelIF {
public:
  LintelIF() = default;
  // Empty when `element` is not a lintel.
  static LintelIF Query(GstElement* element) {
    LintelIF li;
    GType t = g_type_from_name(LINTEL_IF_TYPE_NAME);
    if (t == 0 || element == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(element, t)) return li;
    li.element_ = element;
    li.vtable_ = G_TYPE_INSTANCE_GET_INTERFACE(element, t, LintelIFInterface);
    return li;
  }
  explicit operator bool() const { return vtable_ != nullptr; }
  // Lends the ring (it stays the caller's and must outlive the pipeline) and
  // copies the format block: the WAVEFORMATEX and its cbSize extension bytes,
  // at most 40 bytes in all.  Call before the pipeline is linked and run.
  HRESULT RegisterLintelIF(TRingBuffer* pInputBuff, const WAVEFORMATEX* pwf) const {
    if (vtable_ == nullptr) return E_POINTER;
    return vtable_->RegisterLintelIF(element_, pInputBuff, pwf);
  }

private:
  GstElement* element_ = nullptr;
  const LintelIFInterface* vtable_ = nullptr;
};

// Loads the plug-in from `folder` (default: the program's own folder) into the
// default registry.  gst_init must have run.  True when the factory exists.
inline bool LintelRegisterPlugin(const std::string& folder = {}) {
  return gstplug::registerPlugin(LINTEL_FACTORY, LINTEL_PLUGIN_FILE, folder);
}
