// The codec's process-wide variables. Constant-initialised only: the library
// may be entered by a program that never ran our start-up code.
#include "codec/codec_state.h"

#include <cstdlib>

uint8_t* codecWorkBuffer = nullptr;
uint32_t blockChecksum = 0;
int32_t dataKind = 0;
int32_t deltaMode = 0;
int32_t runLengthOn = 0;
int32_t trigramOn = 0;
int32_t lastByteFixOn = 0;
int32_t blockAnalysisOption = 0;
int32_t deltaDetectionOn = 0;
uint8_t* streamPos = nullptr;
uint8_t* streamEnd = nullptr;
uint8_t maxSideSymbol = 0;

void ReleaseCodecWorkBuffer() {
    free(codecWorkBuffer);
    codecWorkBuffer = nullptr;
}
