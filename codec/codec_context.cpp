#include "codec/codec_context.h"

#include <cstdlib>

#include "codec/codec_tables.h"

CodecContext::~CodecContext() {
    ReleaseCodecContext(*this);
}

void ReleaseCodecWorkBuffer(CodecContext& ctx) {
    free(ctx.codecWorkBuffer);
    ctx.codecWorkBuffer = nullptr;
}

void ReleaseCodecContext(CodecContext& ctx) {
    ReleaseCodecWorkBuffer(ctx);
    ReleaseBwtTables(ctx);
    ReleaseSideModels(ctx);
}
