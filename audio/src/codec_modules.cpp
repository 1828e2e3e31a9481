#include "tonmere/codec_modules.h"

#include <platform/module.h>
#include <platform/msgbox.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_modules_internal.h"

namespace tonmere {
namespace {

constexpr unsigned kSystemModal = 0x1000;

std::string& moduleFolder() {
  static std::string folder;
  return folder;
}

// One bound module: its handle and its procedures, copied into a typed table.
template <typename Procs>
struct Binding {
  vy::Module module;
  Procs procs{};
  bool bound() const { return module.loaded(); }

  bool bind(const char* file, const std::vector<std::string>& names) {
    if (!module.load(file, names, moduleFolder())) return false;
    static_assert(sizeof(Procs) % sizeof(void*) == 0);
    void* table[sizeof(Procs) / sizeof(void*)] = {};
    for (size_t i = 0; i < names.size() && i < sizeof(Procs) / sizeof(void*); ++i) table[i] = module.proc(i);
    std::memcpy(&procs, table, sizeof procs);
    return true;
  }
  int unbind() {
    if (!bound()) return 0;
    module.unload();
    procs = Procs{};
    return 1;
  }
};

Binding<Mp3DecProcs> g_mp3dec;
Binding<Mp3EncProcs> g_mp3enc;
Binding<GsmProcs> g_gsm;
Binding<QmAudioProcs> g_qma;
Binding<KtxAwProcs> g_ktx;
Binding<Sx5363Procs> g_sx;
void* g_sxState = nullptr;

alignas(64) MP3DecInstance g_mp3Instance;
int g_mp3EncParams[6];

}  // namespace

void setCodecModuleFolder(const std::string& folder) { moduleFolder() = folder; }

const Mp3DecProcs* mp3Decoder() { return g_mp3dec.bound() ? &g_mp3dec.procs : nullptr; }
const Mp3EncProcs* mp3Encoder() { return g_mp3enc.bound() ? &g_mp3enc.procs : nullptr; }
const GsmProcs* gsmCoder() { return g_gsm.bound() ? &g_gsm.procs : nullptr; }
const QmAudioProcs* qmAudioCoder() { return g_qma.bound() ? &g_qma.procs : nullptr; }
const KtxAwProcs* ktxAwCoder() { return g_ktx.bound() ? &g_ktx.procs : nullptr; }
const Sx5363Procs* sx5363Coder() { return g_sx.bound() ? &g_sx.procs : nullptr; }
void* sx5363State() { return g_sxState; }
MP3DecInstance* mp3Instance() { return &g_mp3Instance; }
int* mp3EncoderParams() { return g_mp3EncParams; }

}  // namespace tonmere

using namespace tonmere;

int initMP3DECDLL() {
  if (g_mp3dec.bound()) return 0;
  return g_mp3dec.bind("mp3dec.dll",
                       {"_MP3DecInit@4", "_MP3DecClearBuffer@4", "_MP3DecEnd@4", "_MP3Decode@8",
                        "_MP3DecQueryChannel@4", "_MP3DecQuerySamplingFrequency@4", "_MP3DecIsBufferEmpty@4",
                        "_MP3DecQueryBufferPointer@4", "_MP3DecNotifyBufferWrite@8"})
             ? 1
             : 0;
}
int finishMP3DECDLL() { return g_mp3dec.unbind(); }

int initMP3ENCDLL() {
  if (g_mp3enc.bound()) return 0;
  return g_mp3enc.bind("mp3enc.dll", {"_MP3ENC_Start@4", "_MP3ENC_Encode@12", "_MP3ENC_Stop@8"}) ? 1 : 0;
}
int finishMP3ENCDLL() { return g_mp3enc.unbind(); }

int initGSMDLL() {
  if (g_gsm.bound()) return 0;
  return g_gsm.bind("GSM.dll", {"gsm_MakeHandle", "gsm_FreeHandle", "gsmEncode", "gsmDecode"}) ? 1 : 0;
}
int finishGSMDLL() { return g_gsm.unbind(); }

int initQMAudioDLL() {
  if (g_qma.bound()) return 0;
  if (!g_qma.bind("QMAudio.dll", {"QMA_initEncoder", "QMA_initDecoder", "QMA_encodeFrame", "QMA_decodeFrame"}))
    return 0;
  g_qma.procs.initEncoder();
  g_qma.procs.initDecoder();
  return 1;
}
int finishQMAudioDLL() { return g_qma.unbind(); }

int initKtxAWDLL() {
  if (g_ktx.bound()) return 0;
  if (!g_ktx.bind("KtxAW.dll", {"KtxA_initEncoder", "KtxA_initDecoder", "KtxA_Encode", "KtxA_Decode"})) return 0;
  g_ktx.procs.initEncoder();
  g_ktx.procs.initDecoder();
  return 1;
}
int finishKtxAWDLL() { return g_ktx.unbind(); }

int initSX5363DLL() {
  if (g_sx.bound()) return 0;
  if (!g_sx.bind("sx5363s.dll", {"SX5363_Open", "SX5363_Close", "SX5363_InitEncod", "SX53_SpeechEncode",
                                 "SX5363_InitDecod", "SX5363_SpeechDecode"})) {
    // "sx5363s.dll が見つかりません．" in the system code page.
    vy::MessageBox(nullptr, "sx5363s.dll \x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x44",
                   "SX5363DLL Loader Error", MB_ICONWARNING | kSystemModal);
    return 0;
  }
  void* state = nullptr;
  if (g_sx.procs.open(&state) != 0 || !state) {
    g_sx.unbind();
    return 0;
  }
  g_sxState = state;
  g_sx.procs.initEncod(state);
  g_sx.procs.initDecod(state);
  return 1;
}

int finishSX5363DLL() {
  if (!g_sx.bound()) return 0;
  if (g_sxState) g_sx.procs.close(g_sxState);
  g_sxState = nullptr;
  return g_sx.unbind();
}
