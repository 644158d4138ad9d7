// The large per-context tables, allocated on first use by the cores that
// need them and freed with the context.
#pragma once

#include "codec/codec_context.h"

// Each returns false when the table cannot be allocated.
bool EnsureBwtTables(CodecContext& ctx);
bool EnsureSideModels(CodecContext& ctx);
void ReleaseBwtTables(CodecContext& ctx);
void ReleaseSideModels(CodecContext& ctx);
