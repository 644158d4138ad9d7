// Block checksum and password scrambling of the stored streams.
#pragma once
#include <cstdint>

// Not CRC-32: h = (h >> 8) ^ (((h ^ b) & 0xFF) << 24), no final inversion.
uint32_t UpdateChecksum(const uint8_t* first, const uint8_t* last, uint32_t seed);
// XORs data[0, length) with the password, restarting at its first byte. Returns length processed.
uint32_t XorWithPassword(const char* password, uint8_t* data, uint32_t length);
