/*
 * Turns a status value into a short English text. Zero and the library's own negative codes are
 * matched in a switch and answered with literals, while a positive value counts as an errno and
 * goes to the C runtime's messages. Both lookups end in a fixed phrase, so a caller gets a text
 * for unknown codes too, never null.
 */
#include <cstdlib>
#include <cstring>

#include "archive/errors.h"
#include "archive/qvt.h"

namespace {

// The C runtime's text for an errno value, from its static table: strerror
// may format into a buffer that the next call overwrites.
const char* SystemErrorText(int code) {
#if defined(_WIN32)
    // _sys_nerr is the number of table entries, so a code equal to it is already out of range. The
    // lower bound rests on the caller, which passes positive codes only.
    if (code < _sys_nerr && _sys_errlist[code] != nullptr && *_sys_errlist[code] != '\0')
        return _sys_errlist[code];
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // Returns null for a number glibc does not know, hence the test before use.
    const char* text = strerrordesc_np(code);
    if (text != nullptr && *text != '\0') return text;
#else
    // Fallback for C libraries without strerrordesc_np, such as glibc before 2.32.
    const char* text = std::strerror(code);
    if (text != nullptr && *text != '\0') return text;
#endif
    return "system error";
}

}  // namespace

const char* DescribeArchiveError(int code) {
    return QVT_ErrorText(code);
}

// Works from its argument alone and touches neither ArchiveError nor the operation record, so it
// needs no ExportCall. The caller must not free the text. A code added to ArchiveErrorCode needs a
// case here, or it reads as "unknown error".
extern "C" const char* QVT_CALL QVT_ErrorText(int32_t code) {
    switch (code) {
        case kOk:
            return "success";
        case kOutOfMemory:
            return "out of memory";
        case kChecksumMismatch:
            return "block checksum mismatch (damaged data or wrong password)";
        case kInvalidOpenMode:
            return "invalid archive open mode";
        case kUnexpectedEof:
            return "unexpected end of file";
        case kUnsupportedVersion:
            return "unsupported archive version";
        case kCloseReadFailed:
            return "closing a file that was read failed";
        case kCloseWriteFailed:
            return "closing a file that was written failed";
        case kOpenReadFailed:
            return "cannot open the file for reading";
        case kOpenWriteFailed:
            return "cannot open the file for writing";
        case kSeekReadFailed:
            return "seek in the archive failed";
        case kSeekWriteFailed:
            return "seek in the file being written failed";
        case kEntryNotFound:
            return "entry not found";
        case kArchiveDamaged:
            return "archive damaged or not an archive";
        case kAddCancelled:
            return "add cancelled by the stop file";
        case kPathTooLong:
            return "path or name too long";
        case kInvalidArgument:
            return "missing (null) argument";
        case kSizeLimit:
            return "archive or file would exceed 4 GiB - 1 bytes";
        case kSourceIsArchive:
            return "the archive cannot be added to itself";
        case kArchiveInUse:
            return "the archive is in use";
        default:
            break;
    }
    // 28, a full disk, matches no case and gets the runtime's text; -3, which the enum leaves out,
    // falls through to the last line.
    if (code > 0) return SystemErrorText(code);
    return "unknown error";
}
