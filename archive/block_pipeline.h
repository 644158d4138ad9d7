// Blocks coded on several threads: the add's and the decoders' block loops
// run their codec cores in a pool while the calling thread reads and writes
// the streams in order, so the archive and the files written are the same
// bytes whatever the thread count.
#pragma once

#include <cstdint>

// Threads for block coding: the count SetBlockThreads gave (the CLI's -j),
// else QVT_THREADS, else the number of cores capped at 8. At least 1.
int BlockThreads();
// 0 goes back to QVT_THREADS and the default.
void SetBlockThreads(int threads);

// The add's block loop over CurrentArchive->input from its current position:
// every block read, encoded and its record written to CurrentArchive->output
// in order, as the one-thread loop does block by block. On success returns
// true with the block count, the records' total size and the source
// position after the last block; on failure false with ArchiveError set to
// the error of the first block that failed (records of earlier blocks may
// have been written; the caller takes the record back).
bool EncodeFileBlocks(int threads, uint32_t* blocks, uint64_t* recordBytes, int64_t* sourceEnd);

// The decoders' loop over `count` block records at CurrentArchive->input:
// each block written to CurrentArchive->output in order (nothing with
// testOnly). Returns true with the total block length in *total, or false
// with ArchiveError set to the first failing block's error; no block behind
// it is written.
bool DecodeEntryBlocks(int threads, int testOnly, uint32_t count, uint64_t* total);
