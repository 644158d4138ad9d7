// Operation 9: rewrites the header's ET and PT texts, creating an empty
// archive with them when none exists. Entries are not touched: each stays
// scrambled with the password it was added with.
#include <cstring>

#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "platform/runtime.h"

namespace {

// What does not fit a field is cut: ET keeps the first 72 scrambled
// characters, PT the first 40 (the scrambled form of the text's last 36 or
// 20 characters, since scrambling runs from the last byte to the first).
bool StoreScrambled(char* field, size_t size, const char* text, uint32_t key) {
    char* scrambled = ScrambleText(text, key);
    if (scrambled == nullptr) return false;
    size_t length = std::strlen(scrambled);
    if (length > size - 1) length = size - 1;
    std::memset(field, 0, size);
    std::memcpy(field, scrambled, length);
    ArchiveFree(scrambled);
    return true;
}

}  // namespace

void UpdateHeaderTexts() {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (Operation.password != nullptr && Operation.password[0] != '\0') {
        if (!StoreScrambled(ctx->etText, kEtTextSize, Operation.password, kScrambleKeyEt)) return;
    }
    if (Operation.ptText != nullptr && Operation.ptText[0] != '\0') {
        if (!StoreScrambled(ctx->ptText, kPtTextSize, Operation.ptText, kScrambleKeyPt)) return;
    }
}

void RunPasswordUpdateOperation(EntryInfo* info) {
    char path[kPathBufferSize];
    if (!CopyArchivePath(Operation.args[0], path)) return;
    if (RuntimeAccess(path) != 0) {
        if (OpenArchive(kModeCreate, path, info) != 0) return;
    } else {
        if (OpenArchive(kModeUpdate, path, info) != 0) return;
        UpdateHeaderTexts();
        if (ArchiveError != 0) return;
    }
    CloseArchive(info);
}
