// The password rule of extract and test. The header's ET text is the
// password the archive was made with, in the library's reversible scrambled
// form: a given password that scrambles to something else is refused before
// anything is decoded. The block checksum alone cannot tell every wrong
// password: it folds every fourth byte together, so a password whose XOR
// difference cancels lane by lane passes on stored blocks and the entry
// would come out as wrong bytes reported as success. A header text that no
// password scrambles to (a damaged header) decides nothing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/session.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

constexpr size_t kHeaderSize = 125;
constexpr size_t kEtOffset = 11;
constexpr size_t kEtChars = 72;  // the header writer keeps the first 72

std::string Scrambled(const std::string& text) {
    char* scrambled = ScrambleText(text.c_str(), kScrambleKeyEt);
    if (scrambled == nullptr) return std::string();
    std::string out(scrambled);
    ArchiveFree(scrambled);
    return out;
}

// Whether some password scrambles to this text. Each pair of characters
// depends on one password byte (and the length) only, so every pair is
// tried against the 255 byte values a password can hold. A damaged field
// (a flipped byte) is rarely such a text; it then records no password.
bool IsScrambledPassword(const std::string& text) {
    if (text.size() % 2 != 0) return false;
    const size_t length = text.size() / 2;
    std::vector<bool> found(length, false);
    for (int value = 1; value < 256; ++value) {
        const std::string probe = Scrambled(std::string(length, static_cast<char>(value)));
        if (probe.size() != text.size()) return false;
        for (size_t k = 0; k < length; ++k)
            if (probe[2 * k] == text[2 * k] && probe[2 * k + 1] == text[2 * k + 1]) found[k] = true;
    }
    for (bool f : found)
        if (!f) return false;
    return true;
}

}  // namespace

PasswordFit PasswordFitsArchive(const std::string& archive, const std::string& password) {
    FILE* f = std::fopen(archive.c_str(), "rb");
    if (f == nullptr) return PasswordFit::kUnknown;
    unsigned char header[kHeaderSize];
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    if (got != sizeof header || header[0] != 'Q' || header[1] != 'V') return PasswordFit::kUnknown;
    const char* field = reinterpret_cast<const char*>(header + kEtOffset);
    const std::string stored(field, strnlen(field, kEtChars));
    if (!IsScrambledPassword(stored)) return PasswordFit::kUnknown;
    std::string given = Scrambled(password);
    if (given.size() > kEtChars) given.resize(kEtChars);
    return given == stored ? PasswordFit::kMatches : PasswordFit::kDiffers;
}

bool PasswordAccepted(const std::string& archive, const std::string& password, bool anyPassword) {
    if (anyPassword || PasswordFitsArchive(archive, password) != PasswordFit::kDiffers) return true;
    std::fprintf(stderr,
                 "qvt: %s: %s\n"
                 "  (the archive's header records the password it was made with; give that one,\n"
                 "  or --any-password to try this one on entries added with another)\n",
                 Printable(archive).c_str(),
                 password.empty() ? "the archive has a password and none was given"
                                  : "this is not the password the archive was made with");
    return false;
}

const char kAnyPasswordHelp[] =
    "  --any-password      try the password even when the archive's header records\n"
    "                      another one (entries added later with a different one)\n";

}  // namespace qvt
