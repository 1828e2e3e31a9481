// A stand-in GSM coder module: "encodes" 160 samples into 36 bytes (every
// fifth sample's high byte) and "decodes" 36 bytes into 160 samples.
#include <cstring>

#define FAKE_API extern "C" __attribute__((visibility("default")))

static int g_direction = 0;

FAKE_API int gsm_MakeHandle(int direction) {
  g_direction = direction;
  return 0;
}
FAKE_API int gsm_FreeHandle() { return 0; }
FAKE_API int gsmEncode(const void* pcm, int bytes, void* out) {
  const short* s = static_cast<const short*>(pcm);
  unsigned char* o = static_cast<unsigned char*>(out);
  for (int i = 0; i < 36; ++i) o[i] = static_cast<unsigned char>((s[(i * 4) % (bytes / 2)] >> 8) + g_direction);
  return 36;
}
FAKE_API int gsmDecode(const void* in, int bytes, void* pcm) {
  const unsigned char* p = static_cast<const unsigned char*>(in);
  short* s = static_cast<short*>(pcm);
  for (int i = 0; i < 160; ++i) s[i] = static_cast<short>(p[i % bytes] * 100);
  return 320;
}
