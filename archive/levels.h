// Compression levels of the add: a library-internal choice. The exports always
// add at kDefaultLevel, which writes the records the add has always written
// (1 MiB blocks, analysis option 0, sampled-data detection on). Lower levels
// skip work; higher levels code each stretch of a file several ways and keep
// the smallest records, with the default's records among the candidates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/qvt.h"
#include "codec/codec_context.h"

constexpr int32_t kFastestLevel = 1;
constexpr int32_t kDefaultLevel = 6;
constexpr int32_t kBestLevel = 9;

// The level of the add in progress; kDefaultLevel outside AddFileAtLevel.
extern int32_t addLevel;
// Threads the search levels code their candidates on (0: the block
// threads, as -j and QVT_THREADS set them). The records are the same for
// every count.
extern unsigned levelThreads;

// QVT_AddFile at a level (kFastestLevel .. kBestLevel). At kDefaultLevel the
// archive is byte for byte the one QVT_AddFile writes.
int32_t AddFileAtLevel(const char* archivePath, const char* sourcePath, const char* entryName,
                       const char* password, QvtAddResult* result, const char* stopFilePath, int32_t level);

// The block loop of CompressFile at a level other than the default: reads
// `source` to its end and appends the block records to CurrentArchive's
// output. Adds the bytes written to *stored and the records to *blocks; on
// failure ArchiveError is set.
void WriteBlocksAtLevel(FILE* source, uint64_t* stored, uint32_t* blocks);
// The same for the fast levels (below kDefaultLevel), on the block threads.
void WriteBlocksFast(FILE* source, uint64_t* stored, uint32_t* blocks);

// The fast levels read their sources in blocks of this size; a block shorter
// than this is a file's last, and a file that ends on a block's end gets no
// record behind it (an empty file gets one empty record).
constexpr uint32_t kFastBlockSize = 1u << 20;
// The record of one block at a fast level, on the codec context of the
// thread that codes it. Returns kCodecOk or why it failed.
CodecError CodeFastBlock(CodecContext& ctx, int32_t level, const char* password, const uint8_t* data,
                         uint32_t length, std::vector<uint8_t>* record);
