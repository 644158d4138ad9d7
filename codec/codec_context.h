// The codec's working state. Every core takes a context: the variables the
// encoder's choices write and a record's flags word sets for the decoder, the
// work buffer, the sort's tables and the coders' models. Contexts share
// nothing, so blocks can be coded on several threads at once, one context per
// thread.
//
// A context is a plain object: `CodecContext ctx;` on the stack, or
// `new CodecContext` for one kept between calls. It owns what it allocates
// (released by its destructor, or earlier by ReleaseCodecContext); the large
// tables are allocated on first use. A core leaves its result in `error`:
// kCodecOk, or the reason it failed.
#pragma once

#include <cstddef>
#include <cstdint>

enum CodecError : int32_t {
    kCodecOk = 0,
    kCodecOutOfMemory,
    kCodecDamaged,          // checksum mismatch or a record that does not fit its buffers
    kCodecCutShort,         // the record reader delivered fewer bytes than asked
    kCodecSourceFailed,     // the block reloader failed
    kCodecInvalidArgument,  // a null pointer where bytes were promised
};

struct BwtTables;   // codec/bwt.cpp
struct SideModels;  // codec/side_coder.cpp

struct CodecContext {
    uint8_t* codecWorkBuffer = nullptr;  // one heap block per block call
    // The decoder's work buffer, kept when a record is done so that the next
    // record of the same size reuses its pages instead of faulting in fresh
    // ones. While keptInUse, codecWorkBuffer was set to it; a caller that
    // takes the buffer over (sets codecWorkBuffer to null without releasing
    // it) owns it from then on, and the next allocation forgets it.
    uint8_t* keptBuffer = nullptr;
    size_t keptSize = 0;
    bool keptInUse = false;
    uint32_t blockChecksum = 0;
    int32_t dataKind = 0;   // 0 general, 1 text, 2 sampled, 3 reversed, 4 x86 code
    int32_t deltaMode = 0;  // 0 none, 1-5 delta filters, 6 stride-13 record delta
    int32_t runLengthOn = 0;
    int32_t trigramOn = 0;
    int32_t lastByteFixOn = 0;
    int32_t blockAnalysisOption = 0;
    int32_t deltaDetectionOn = 0;
    // Choices the analysis would make, given instead (-1: the analysis
    // decides). Search levels try both ways; the default never sets them.
    int32_t runLengthChoice = -1;
    int32_t trigramChoice = -1;
    int32_t deltaChoice = -1;      // 0: no delta filter; 1-5: that mode (data kind 0 or 3 only)
    uint8_t* streamPos = nullptr;  // where an entropy coder writes or reads next
    uint8_t* streamEnd = nullptr;  // end of the stream a decoder reads
    uint8_t maxSideSymbol = 0;     // largest side-array value of the block, 1 when none
    CodecError error = kCodecOk;

    // Switch and counter of the quicksort transform, for tests: with
    // bwtPlainSort it does every step itself; bwtMostIterations is the most
    // iterations one bucket took in the last call (30,001 when it gave up).
    bool bwtPlainSort = false;
    uint32_t bwtMostIterations = 0;

    BwtTables* bwtTables = nullptr;
    SideModels* sideModels = nullptr;

    CodecContext() = default;
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;
    ~CodecContext();
};

// Sets the work buffer to none; frees it unless it is the decoder's kept one.
void ReleaseCodecWorkBuffer(CodecContext& ctx);
// After a caller took the kept buffer over: the context no longer holds it.
void ForgetTakenKeptBuffer(CodecContext& ctx);
// Frees everything the context holds; it stays usable.
void ReleaseCodecContext(CodecContext& ctx);
