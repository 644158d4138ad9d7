// The password rule of extract and test. The header's ET text is the
// password the archive was made with, in the library's reversible scrambled
// form: a given password that scrambles to something else is refused before
// anything is decoded. The block checksum alone cannot tell every wrong
// password: it folds every fourth byte together, so a password whose XOR
// difference cancels lane by lane passes on stored blocks and the entry
// would come out as wrong bytes reported as success.
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/session.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

constexpr size_t kHeaderSize = 125;
constexpr size_t kEtOffset = 11;
constexpr size_t kEtChars = 72;  // the header writer keeps the first 72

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
    char* scrambled = ScrambleText(password.c_str(), kScrambleKeyEt);
    if (scrambled == nullptr) return PasswordFit::kUnknown;
    std::string given(scrambled);
    ArchiveFree(scrambled);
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
