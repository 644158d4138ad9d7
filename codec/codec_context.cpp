/*
 * Releases a context's buffers and tables, telling by keptInUse whether the kept buffer is still
 * the context's to free.
 */
#include "codec/codec_context.h"

#include <cstdlib>

#include "codec/codec_tables.h"

CodecContext::~CodecContext() {
    ReleaseCodecContext(*this);
}

void ReleaseCodecWorkBuffer(CodecContext& ctx) {
    if (ctx.codecWorkBuffer != nullptr && ctx.codecWorkBuffer == ctx.keptBuffer) {
        ctx.keptInUse = false;
    } else {
        free(ctx.codecWorkBuffer);
    }
    ctx.codecWorkBuffer = nullptr;
}

void ForgetTakenKeptBuffer(CodecContext& ctx) {
    if (!ctx.keptInUse) return;
    ctx.keptBuffer = nullptr;
    ctx.keptSize = 0;
    ctx.keptInUse = false;
}

void ReleaseCodecContext(CodecContext& ctx) {
    ReleaseCodecWorkBuffer(ctx);
    // keptInUse still set here means a caller nulled codecWorkBuffer and owns the block; without
    // this step the free below would release the caller's memory.
    ForgetTakenKeptBuffer(ctx);
    free(ctx.keptBuffer);
    ctx.keptBuffer = nullptr;
    ctx.keptSize = 0;
    ReleaseBwtTables(ctx);
    ReleaseSideModels(ctx);
}
