// Whole-archive operations for tools: one walk over the records serves a
// command that extracts, tests or deletes many entries, where the exported
// one-name calls would search from the first record for every name. Not
// exported; the tool links the static library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/qvt.h"

struct BatchRecord {
    const char* name;   // the stored name bytes; may hold a NUL before nameLength
    size_t nameLength;  // stored length of the name
    uint32_t index;     // 0-based, in file order
    int32_t time;
    uint32_t size;          // file size
    uint32_t storedSize;    // payload bytes
    uint32_t recordLength;  // header, name and payload
    uint16_t mode;
    uint16_t blockCount;
    bool directory;
    bool deleted;
};

// Decides for one record whether the operation takes it. For an extraction
// *destination receives the path to write it to. Deleted records are shown
// only to a plain walk and are never taken.
using BatchSelector = bool (*)(void* context, const BatchRecord& record, std::string* destination);
// Told the outcome of each record taken: 0, or the status of its failure.
using BatchReporter = void (*)(void* context, const BatchRecord& record, int32_t status);

struct BatchRequest {
    const char* archivePath = nullptr;
    const char* password = nullptr;      // extraction and test; null is the empty password
    const char* stopFilePath = nullptr;  // when this file appears the operation stops (-16)
    BatchSelector select = nullptr;
    BatchReporter report = nullptr;  // may be null
    void* context = nullptr;
};

// Extracts (testOnly 0) or decodes without writing (testOnly 1) every live
// record the selector takes, in file order. A record that fails is reported
// and the walk goes on; the status is 0 when the walk reached the last
// counted record, else what stopped it (damage, a read failure, the stop
// file: -16).
int32_t ExtractSelected(const BatchRequest& request, int testOnly);

// Marks every live record the selector takes deleted. The walk over all
// records comes first; headers are rewritten only when it succeeded, and a
// failed rewrite restores the ones already marked, so a failure leaves the
// records as they were. *deleted receives the number marked (may be null).
int32_t DeleteSelected(const BatchRequest& request, uint32_t* deleted);

// Shows every record, deleted ones included, to the selector (its result
// and the destination are ignored). Unlike the list text, names keep every
// byte.
int32_t WalkRecords(const BatchRequest& request);

// One source of an add and the entry name it is stored under.
struct BatchSource {
    const char* path;
    const char* name;
};
// Told of each source of AddSources as its record is written (status 0; a
// source its owner may not read is left out and reports zero sizes), and
// of the source that stopped the add (its status).
using BatchAddReporter = void (*)(void* context, size_t index, int32_t status, const QvtAddResult& entry);

struct BatchAddRequest {
    const char* archivePath = nullptr;
    const char* password = nullptr;      // null is the empty password
    const char* stopFilePath = nullptr;  // when this file appears the add stops (-16)
    int32_t level = 6;                   // as AddFileAtLevel takes it
    const BatchSource* sources = nullptr;
    size_t count = 0;
    BatchAddReporter report = nullptr;  // may be null
    void* context = nullptr;
};

// Adds the sources in order in one session of the archive (created when
// missing): the archive is byte for byte the one AddFileAtLevel writes when
// called once per source, and the blocks of consecutive sources are coded
// together on the threads. A failure stops the add at its source: the
// archive keeps the entries before it, as those calls would have left it,
// and *added (may be null) receives how many sources were done. Returns 0
// or the failure's status; after -16 or 28 the archive is compacted, as the
// export's add does.
int32_t AddSources(const BatchAddRequest& request, size_t* added);

// The check calls this, when set, for each entry whose test fails.
extern void (*CheckTestFailureHook)(const char* name, size_t nameLength, int32_t status);
