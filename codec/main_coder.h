// Main-stream coder: the rank array of symbols 0, 1 and 2.
#pragma once
#include <cstdint>

// Codes symbols[0, n) at streamPos; returns the bytes written (at least 1).
uint32_t MainEncode(uint32_t n, const uint8_t* symbols);
// Decodes n symbols from [streamPos, streamEnd) into out; bytes past streamEnd read as 0.
void MainDecode(uint32_t n, uint8_t* out);
