// Fuzz target for the in-memory block decoder.
//
// Input: one byte k, then k bytes of password (k is taken modulo 17), then a
// block record. Whatever the bytes, decoding must end in a block or in one of
// the decoder's errors, without touching memory outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/block_codec.h"
#include "codec/codec_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t passwordLength = data[0] % 17;
    if (size < 1 + passwordLength) return 0;
    char password[17];
    for (size_t i = 0; i < passwordLength; ++i) {
        // A NUL would end the password early; keep the length the input asked for.
        password[i] = data[1 + i] != 0 ? static_cast<char>(data[1 + i]) : 'x';
    }
    password[passwordLength] = '\0';
    const uint8_t* record = data + 1 + passwordLength;
    const size_t recordSize = size - 1 - passwordLength;

    CodecContext codec;
    std::vector<uint8_t> block;
    size_t consumed = 0;
    const int64_t length = DecodeBlock(codec, record, recordSize, password, &block, &consumed);
    if (length >= 0) {
        if (codec.error != kCodecOk || static_cast<size_t>(length) != block.size() || consumed > recordSize)
            abort();
    } else if (codec.error != kCodecDamaged && codec.error != kCodecCutShort &&
               codec.error != kCodecOutOfMemory) {
        abort();
    }
    if (codec.codecWorkBuffer != nullptr) abort();
    return 0;
}
