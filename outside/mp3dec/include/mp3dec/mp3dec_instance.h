/* The MP3 decoder's instance area: owned by the audio library, handed to
 * every procedure of the mp3dec module.  After each decoded frame the module
 * reports that frame's format here.  Plain C so the module can share it. */
#ifndef MP3DEC_MP3DEC_INSTANCE_H
#define MP3DEC_MP3DEC_INSTANCE_H

#include <stdint.h>

#define MP3DEC_INSTANCE_BYTES 16384
#define MP3DEC_INPUT_BYTES 8192
/* Room QueryBufferPointer always leaves for the next input. */
#define MP3DEC_FEED_BYTES 2048
/* Decode results. */
#define MP3DEC_OK 0
#define MP3DEC_DRAINED 1006
#define MP3DEC_ERROR 1001

typedef struct MP3DecInstance {
  int32_t samplingFrequency; /* Hz, of the last decoded frame */
  int32_t channels;          /* 1 or 2 */
  int32_t layer;             /* 1..3 */
  int32_t version;           /* the header's ID bit: 1 MPEG-1, 0 MPEG-2 */
  int32_t bitRate;           /* kbit/s */
  int32_t held;              /* input bytes held at input[] */
  int32_t pcmBytes;          /* PCM bytes the last decode wrote */
  int32_t nextPcmBytes;      /* PCM bytes the next whole frame held will give, 0 when none */
  void* decoder;             /* the module's own state */
  unsigned char input[MP3DEC_INPUT_BYTES];
  unsigned char spare[MP3DEC_INSTANCE_BYTES - 40 - MP3DEC_INPUT_BYTES];
} MP3DecInstance;

#ifdef __cplusplus
static_assert(sizeof(MP3DecInstance) == MP3DEC_INSTANCE_BYTES, "instance area size");
#endif

#endif
