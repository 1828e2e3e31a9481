// A QMAudio module that lacks its decode procedure.
#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API int QMA_initEncoder() { return 0; }
FAKE_API int QMA_initDecoder() { return 0; }
FAKE_API int QMA_encodeFrame(const void*, void*) { return 0; }
