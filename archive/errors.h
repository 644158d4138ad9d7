// Values of ArchiveError. 0 is success, negative values are the library's own,
// positive values are C runtime errno values passed on unchanged.
#pragma once

enum ArchiveErrorCode {
    kOk = 0,
    kOutOfMemory = -1,
    kChecksumMismatch = -2,
    kInvalidOpenMode = -4,
    kUnexpectedEof = -5,
    kUnsupportedVersion = -7,
    kCloseReadFailed = -8,
    kCloseWriteFailed = -9,
    kOpenReadFailed = -10,
    kOpenWriteFailed = -11,
    kSeekReadFailed = -12,
    kSeekWriteFailed = -13,
    kEntryNotFound = -14,
    kArchiveDamaged = -15,
    kAddCancelled = -16,
    // Our own additions: conditions the format cannot express.
    kPathTooLong = -17,      // a path argument is longer than its buffer
    kInvalidArgument = -18,  // a null pointer where a string or record is required
    kSizeLimit = -19,        // the archive or a file would pass 4 GiB - 1
    kSourceIsArchive = -20,  // an add was asked to store the archive in itself
    kArchiveInUse = -21,     // another process holds the archive's lock
};

// A short English description of a status value, for tools and messages.
const char* DescribeArchiveError(int code);
