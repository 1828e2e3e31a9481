/* The module's procedures under the names its users look up. */
"_MP3DecInit@4" = MP3DecInit;
"_MP3DecClearBuffer@4" = MP3DecClearBuffer;
"_MP3DecEnd@4" = MP3DecEnd;
"_MP3Decode@8" = MP3Decode;
"_MP3DecQueryChannel@4" = MP3DecQueryChannel;
"_MP3DecQuerySamplingFrequency@4" = MP3DecQuerySamplingFrequency;
"_MP3DecIsBufferEmpty@4" = MP3DecIsBufferEmpty;
"_MP3DecQueryBufferPointer@4" = MP3DecQueryBufferPointer;
"_MP3DecNotifyBufferWrite@8" = MP3DecNotifyBufferWrite;
