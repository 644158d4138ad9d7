// The block encoder and decoder: in-memory cores and the stream drivers that
// the archive operations call once per block.
#pragma once
#include <cstdint>
#include <vector>

// Stream drivers over CurrentArchive's input and output (see the archive code).
int CompressBlock();
int DecompressBlock(int testOnly);
