// The codec's process-wide variables: written by the encoder's choices and set
// from a record's flags word by the decoder, so that the forward and inverse
// stages read the same names.
#pragma once

#include <cstdint>

extern uint8_t* codecWorkBuffer;  // one heap block per block call
extern uint32_t blockChecksum;
extern int32_t dataKind;   // 0 general, 1 text, 2 sampled, 3 reversed, 4 x86 code
extern int32_t deltaMode;  // 0 none, 1-5 delta filters, 6 stride-13 record delta
extern int32_t runLengthOn;
extern int32_t trigramOn;
extern int32_t lastByteFixOn;
extern int32_t blockAnalysisOption;
extern int32_t deltaDetectionOn;
extern uint8_t* streamPos;     // where an entropy coder writes or reads next
extern uint8_t* streamEnd;     // end of the stream a decoder reads
extern uint8_t maxSideSymbol;  // largest side-array value of the block, 1 when none

// Flags word of a block record.
constexpr uint16_t kFlagRunLength = 0x0001;
constexpr int kFlagDataKindShift = 1;   // bits 1-3
constexpr int kFlagDeltaModeShift = 4;  // bits 4-6
constexpr uint16_t kFlagTrigram = 0x0080;
constexpr uint16_t kFlagLastByteFix = 0x0100;
constexpr uint16_t kFlagStored = 0x8000;

// Returned by the bounded inverse filters when the data asks for more output
// than the caller's area holds: such a block is damaged.
constexpr uint32_t kFilterOverflow = 0xFFFFFFFFu;

// Releases codecWorkBuffer and sets it to none.
void ReleaseCodecWorkBuffer();
