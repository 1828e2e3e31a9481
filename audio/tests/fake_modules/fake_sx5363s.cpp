// A stand-in sx5363 module whose coder state counts its calls.
#include <cstring>

#define FAKE_API extern "C" __attribute__((visibility("default")))

struct State {
  int encInit = 0;
  int decInit = 0;
  int frames = 0;
};
static State g_state;

FAKE_API int SX5363_Open(void** state) {
  g_state = State{};
  *state = &g_state;
  return 0;
}
FAKE_API int SX5363_Close(void*) { return 0; }
FAKE_API int SX5363_InitEncod(void* s) { return ++static_cast<State*>(s)->encInit; }
FAKE_API int SX5363_InitDecod(void* s) { return ++static_cast<State*>(s)->decInit; }
FAKE_API int SX53_SpeechEncode(void* s, int, const void*, void* out, int* len) {
  State* st = static_cast<State*>(s);
  std::memset(out, st->encInit * 16 + st->decInit, 20);  // shows both start-up calls ran
  ++st->frames;
  *len = 20;
  return 0;
}
FAKE_API int SX5363_SpeechDecode(void* s, int, const void* in, void* pcm, int* len) {
  std::memset(pcm, static_cast<const unsigned char*>(in)[0], 480);
  ++static_cast<State*>(s)->frames;
  *len = 480;
  return 0;
}
