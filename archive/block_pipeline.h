// Blocks coded on several threads: the add's and the decoders' block loops
// run their codec cores in a pool while the calling thread reads and writes
// the streams in order, so the archive and the files written are the same
// bytes whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

// Threads for block coding: the count SetBlockThreads gave (the CLI's -j),
// else QVT_THREADS, else the number of cores capped at 8. At least 1.
int BlockThreads();
// 0 goes back to QVT_THREADS and the default.
void SetBlockThreads(int threads);

// The entries of an add as the block loop sees them. The loop calls every
// step on the calling thread, OpenEntry in reading order ahead of
// BeginEntry and EndEntry in writing order, so that the next entries are
// read and coded while the records of earlier ones are written.
class EntrySequence {
public:
    virtual ~EntrySequence() = default;
    // Makes entry `index` ready to read. False with ArchiveError set when it
    // cannot be added (a stream it opened stays in CurrentArchive->input for
    // the add to close). Else *blocks is false for an entry without blocks
    // (a directory, or a source left out); true with its source open in
    // CurrentArchive->input, which the loop takes over and closes, and
    // *capacity the read capacity of its blocks.
    virtual bool OpenEntry(size_t index, bool* blocks, uint32_t* capacity) = 0;
    // Writes the record header of entry `index`; false with ArchiveError set.
    virtual bool BeginEntry(size_t index) = 0;
    // Completes the record of entry `index` behind its block records;
    // `closeStatus` is 0 or the failed close of its source. False with
    // ArchiveError set.
    virtual bool EndEntry(size_t index, uint32_t blocks, uint64_t recordBytes, int64_t sourceEnd,
                          int32_t closeStatus) = 0;
};

// The one-thread block loop over CurrentArchive->input from its position to
// its end, the first block starting with dataKind firstKind: each block read,
// encoded by the stream driver and its record written. Adds to the counts
// given; false with ArchiveError set.
bool CompressSourceBlocks(int32_t firstKind, uint32_t* blocks, uint64_t* sum, int64_t* sourceEnd);

// The add's block loop over `count` entries: every block read, encoded on
// the pool and its record written to CurrentArchive->output in order, with
// the header steps of each entry around its records, as the one-thread loop
// does entry by entry and block by block. The blocks of several entries are
// in flight at once. Returns true when every entry is written, else false
// with ArchiveError set to the first failure in that order and *failedEntry
// the entry it belongs to (records of earlier entries are written, and
// nothing of any entry behind it; the caller takes back the failed one).
bool EncodeEntries(int threads, size_t count, EntrySequence& entries, size_t* failedEntry);

// The decoders' loop over `count` block records at CurrentArchive->input:
// each block written to CurrentArchive->output in order (nothing with
// testOnly). Returns true with the total block length in *total, or false
// with ArchiveError set to the first failing block's error; no block behind
// it is written.
bool DecodeEntryBlocks(int threads, int testOnly, uint32_t count, uint64_t* total);

// The entries a walk restores (extracts or tests), as the block loop sees
// them. As for the add, NextEntry and EntryRead run in reading order ahead
// of BeginEntry and EndEntry in writing order, all on the calling thread.
class RecordSequence {
public:
    virtual ~RecordSequence() = default;
    // Steps to the next entry. False when the walk ends: at its end with
    // ArchiveError 0, else stopped with ArchiveError set (reported once the
    // entries before are complete). Else *blocks is the count of block
    // records to restore, CurrentArchive->input at the first of them.
    virtual bool NextEntry(uint32_t* blocks) = 0;
    // Its block records were read (up to a failure); `after` is the
    // archive position behind them (-1 when a read failed).
    virtual void EntryRead(int64_t after) = 0;
    // Opens the oldest entry's destination; false with ArchiveError set
    // (the entry then fails with it).
    virtual bool BeginEntry() = 0;
    // The oldest entry's blocks are written (status 0, `total` bytes) or it
    // failed with `status`, the first failure in its order.
    virtual void EndEntry(int32_t status, uint64_t total, int64_t after) = 0;
};

// The walk's loop: the block records of consecutive entries restored
// together on the pool and each block written to CurrentArchive->output in
// order (nothing with testOnly). Returns false with ArchiveError set when the
// walk stopped early (after the entries before are complete).
bool RestoreEntries(int threads, int testOnly, RecordSequence& records);
