// Where the parent directories of an extraction's destination end.
#pragma once

#include <cstddef>
#include <vector>

enum class SeparatorStyle {
    // Windows: backslashes separate; a drive root ("C:\") and the root of the
    // current drive are never created; after a byte of 0x80 or above a
    // backslash is the second byte of a double-byte character unless the
    // byte before that is 0x80 or above too.
    kBackslashDoubleByte,
    // POSIX: "/" separates; the root is never created. UTF-8 never puts the
    // byte 0x2F inside a character, so no double-byte rule is needed.
    kSlash,
};

#if defined(_WIN32)
constexpr SeparatorStyle kNativeSeparatorStyle = SeparatorStyle::kBackslashDoubleByte;
#else
constexpr SeparatorStyle kNativeSeparatorStyle = SeparatorStyle::kSlash;
#endif

// Offsets of the separators at which a directory to ensure ends (the prefix
// before the offset names it), outermost first.
std::vector<size_t> ParentDirectoryCuts(const char* path, SeparatorStyle style);
