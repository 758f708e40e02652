// compression: one zstd frame per payload. data_compress turns a Data into a single
// frame that declares its content size; data_decompress decodes the first frame of a
// Data. Both return a new Data owned by the caller (data_destroy) and never change their
// argument.
#pragma once

#include "shared/data.h"

// One zstd frame of the input at compression_level, or null after logging why.
[[nodiscard]] Data *data_compress(const Data *data_to_compress, int compression_level);

// The decoded content of the first frame, or null after logging why. The frame must
// declare its content size; that size is only a claim, so the buffer starts bounded and
// grows as output actually arrives. Bytes after the first frame are ignored; a frame cut
// short fails.
[[nodiscard]] Data *data_decompress(const Data *compressed_data);
