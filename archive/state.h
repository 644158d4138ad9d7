// Process-wide state of the archive library: the error value, the record of the
// current call, the open session and the small record that session steps fill.
// One library call at a time; nothing here is guarded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/errors.h"

extern int32_t ArchiveError;

// Sizes fixed by the format and by the call frame.
constexpr uint32_t kArchiveHeaderSize = 125;
constexpr uint32_t kEntryMarkerSize = 24;
constexpr uint32_t kRecordFixedSize = 48;  // record header without the name
constexpr uint32_t kMaxNameLength = 2068;
// A record's whole length (header, name, payload) is measured in 32 bits by
// every walk: a longer one is damage, and a repair covers it with shorter ones.
constexpr int64_t kLongestRecord = 0xFFFFFFFFll;
constexpr uint32_t kPathBufferSize = 517;  // archive path and narrow source paths
constexpr uint32_t kWidePathUnits = 1034;  // 2068-byte buffer of UTF-16 units
constexpr uint32_t kEtTextSize = 73;
constexpr uint32_t kPtTextSize = 41;
constexpr uint32_t kDefaultBlockSize = 0x100000;
constexpr uint32_t kCopyBufferLarge = 0x500000;
constexpr uint32_t kCopyBufferSmall = 0x200000;

struct EntryInfo {
    char* name;
    int32_t time;
    uint32_t size;
    uint32_t length;
    uint32_t count;
    int32_t deleted;
    int32_t isDirectory;
};

struct OperationRecord {
    int32_t opCode;
    char** args;
    uint32_t argCount;
    int32_t wideNames;
    const char* password;
    const char* ptText;
    const char* newEntryName;
    const char* stopFilePath;
    char* destinationPath;  // 517-byte heap buffer
    uint32_t blockSize;
    int32_t deltaDetection;
    int32_t analysisOption;
    int32_t createDirectories;
    int32_t repair;
    int32_t testEntries;
    uint32_t copyBufferSize;
    char* listText;
    int32_t listCapacity;
    int32_t listLength;
    uint32_t resultTotalStored;
    uint32_t resultTotalSize;
    int32_t resultLastTime;
    uint32_t resultDeletedSize;
    int32_t headerCount;
    int32_t walkedRecords;
    int32_t fileRecords;
    int32_t directoryRecords;
    int32_t reservedCount;
    int32_t damagedRecords;
    int32_t testFailures;
    int32_t result;
};

extern OperationRecord Operation;

struct ArchiveContext {
    int32_t deltaDetection;
    int32_t createDirectories;
    int32_t analysisOption;
    uint32_t blockSize;
    uint32_t totalSize;
    uint32_t totalStored;
    char* inputPath;
    FILE* input;
    char* outputPath;
    FILE* output;
    int32_t initialDataKind;
    int32_t openMode;
    // Header image.
    char magic[2];
    uint8_t version;
    uint32_t entryCount;
    uint32_t deletedSize;
    char etText[kEtTextSize];
    char ptText[kPtTextSize];
    // Current record.
    uint16_t entryMode;
    uint16_t blockCount;
    char* entryName;
    int32_t entryTime;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t deletedFlag;
};

extern ArchiveContext* CurrentArchive;

// The diagnostic hook: takes one message and does nothing.
void DebugLog(const char* message);
