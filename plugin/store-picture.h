#pragma once

// One decoded picture as the clip store keeps it: the planes the effect
// takes (a format without a plane path converted to BGRA first), each
// plane's rows unpadded and compressed with LZ4, and beside them the
// frame's properties that the upload and the colour rows read.

#include "picture-converter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct store_plane {
	size_t offset = 0;    // of its compressed bytes in the picture's data
	size_t packed = 0;    // compressed bytes
	size_t row_bytes = 0; // bytes of one unpadded row
	size_t rows = 0;      // rows of the plane
	bool as_is = false;   // kept uncompressed: LZ4 would not shrink it
};

struct store_picture {
	int format = -1; // AVPixelFormat of the planes kept
	int width = 0;
	int height = 0;
	int color_range = 0;
	int colorspace = 0;
	int color_primaries = 0;
	int color_trc = 0;
	int chroma_location = 0;
	AVRational sample_aspect_ratio = {0, 1};
	int64_t pts = 0;
	int64_t best_effort_timestamp = 0;
	int64_t duration = 0;
	int planes = 0;
	store_plane plane[4];
	std::unique_ptr<uint8_t[]> data; // the planes' compressed bytes, in order
	size_t data_size = 0;
};

// What one fill thread reuses from picture to picture.
struct store_packer {
	picture_converter converter;
	ff_bytes_ptr bgra; // the converted picture of a format without a plane path
	size_t bgra_capacity = 0;
	std::vector<uint8_t> rows;   // a padded plane's rows, gathered
	std::vector<uint8_t> packed; // the picture's compressed planes
};

// Compresses the decoded picture into out. False (logged) when it cannot be
// kept: no conversion for its format, or no memory.
bool pack_store_picture(store_packer *packer, const AVFrame *picture, store_picture *out);

// Decompresses the picture into frame, reusing its buffers when they are
// writable and of the picture's format and size. False (logged) when the
// frame cannot be allocated or the stored bytes do not decompress whole.
bool unpack_store_picture(const store_picture &picture, AVFrame *frame);

// Memory the stored picture holds, and what its planes take raw.
uint64_t store_picture_compact_bytes(const store_picture &picture);
uint64_t store_picture_raw_bytes(const store_picture &picture);
