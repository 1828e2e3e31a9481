// Process-wide state of the bound codec modules (shared by every TAudioCodec).
#pragma once

#include "mp3dec/mp3dec_instance.h"

namespace tonmere {

struct Mp3DecProcs {
  int (*init)(MP3DecInstance*);
  void (*clearBuffer)(MP3DecInstance*);
  void (*end)(MP3DecInstance*);
  int (*decode)(MP3DecInstance*, void* pcm);
  int (*queryChannel)(MP3DecInstance*);
  int (*querySamplingFrequency)(MP3DecInstance*);
  int (*isBufferEmpty)(MP3DecInstance*);
  unsigned char* (*queryBufferPointer)(MP3DecInstance*);
  void (*notifyBufferWrite)(MP3DecInstance*, int bytes);
};

struct Mp3EncProcs {
  int (*start)(int* params);
  int (*encode)(int* params, const void* pcm, void* out);
  int (*stop)(int* params, void* out);
};

struct GsmProcs {
  int (*makeHandle)(int direction);
  int (*freeHandle)();
  int (*encode)(const void* pcm, int bytes, void* out);
  int (*decode)(const void* in, int bytes, void* pcm);
};

struct QmAudioProcs {
  int (*initEncoder)();
  int (*initDecoder)();
  int (*encodeFrame)(const void* pcm, void* out);
  int (*decodeFrame)(const void* in, void* pcm);
};

struct KtxAwProcs {
  int (*initEncoder)();
  int (*initDecoder)();
  int (*encode)(const void* pcm, void* out);
  int (*decode)(const void* in, void* pcm, int flags);
};

struct Sx5363Procs {
  int (*open)(void** state);
  int (*close)(void* state);
  int (*initEncod)(void* state);
  int (*speechEncode)(void* state, int flags, const void* pcm, void* out, int* length);
  int (*initDecod)(void* state);
  int (*speechDecode)(void* state, int flags, const void* in, void* pcm, int* length);
};

// Null when the module is not bound.
const Mp3DecProcs* mp3Decoder();
const Mp3EncProcs* mp3Encoder();
const GsmProcs* gsmCoder();
const QmAudioProcs* qmAudioCoder();
const KtxAwProcs* ktxAwCoder();
const Sx5363Procs* sx5363Coder();
void* sx5363State();

// The library's one MP3 decoder instance area and one MP3 encoder parameter block.
MP3DecInstance* mp3Instance();
int* mp3EncoderParams();

}  // namespace tonmere
