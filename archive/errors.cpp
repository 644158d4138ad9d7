#include <cstring>

#include "archive/errors.h"

const char* DescribeArchiveError(int code) {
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
        default:
            break;
    }
    if (code > 0) {
        const char* text = std::strerror(code);
        if (text != nullptr && *text != '\0') return text;
        return "system error";
    }
    return "unknown error";
}
