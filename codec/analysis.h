// Content analysis: which filters a block gets.
#pragma once
#include <cstdint>

// Sets runLengthOn and trigramOn, may change dataKind.
void AnalyzeBlock(const uint8_t* first, const uint8_t* last);
// Returns a multiple of 8192 (at least 8192) or length unchanged.
uint32_t ScanContentChange(const uint8_t* block, uint32_t length);
// 0 or the delta mode 1-5.
int DetectSampleLayout(const uint8_t* first, const uint8_t* last);
