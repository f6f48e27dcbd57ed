#pragma once

// Converting a decoded picture to BGRA in its true colours (matrix and range
// from the picture, or the usual guess), and the layout of the converted
// picture's buffer.
//
// Most formats are read directly: every component 8 to 16 bits in whole
// bytes (planar, semi-planar or packed, YUV, grey or RGB, either byte
// order, with or without alpha) and paletted pictures. Chroma is blended
// linearly between the samples around each pixel, each centred on what it
// covers, across the picture and down it: as the effect's sampler blends
// it, and FFmpeg's exact conversion (bilinear, exact rounding, full chroma
// interpolation) across the picture and, since FFmpeg 9.0, down it (before,
// down it, a row took the chroma row above or the two averaged). The
// matrix is worked in floating point (8-bit pixels over a chroma sample two
// columns wide in 16-bit fixed point, sixteen at a time: picture-rows.h), so
// the colours are that conversion's at a small part of its cost; colours
// past white or black are held at the channel's end. Formats with smaller or floating-point samples
// go through the scaler with exact rounding.
//
// The buffer rule: rows are 64-byte aligned and padded to a multiple of 64
// bytes (at least width * 4), and slack follows the last row. swscale's
// optimised paths write whole blocks, so with rows of exactly width * 4
// bytes they write past the buffer's end or leave the last pixels of a row
// unwritten; with this layout every pixel is written and nothing outside.

#include "ff-owners.h"
#include "picture-rows.h"

#include <cstddef>
#include <cstdint>

// Bytes past the last row that swscale may write into.
constexpr size_t bgra_slack = 64;

struct bgra_layout {
	int linesize; // bytes from one row to the next
	size_t size;  // bytes of the whole buffer, slack included
};

// The layout of a width x height BGRA picture; linesize 0 when the picture
// is empty or too large to address.
bgra_layout bgra_layout_of(int width, int height);

// A converted picture, owned; moved (swapped) between threads whole.
struct bgra_picture {
	ff_bytes_ptr pixels; // bgra_layout_of(width, height).size bytes
	size_t capacity = 0; // bytes held by pixels
	int width = 0;
	int height = 0;
	int linesize = 0;
	uint64_t number = 0; // 1-based position in its run
};

// The conversion for one (width, height, format) triple, set up again when
// the triple changes; all empty before the first picture and after a
// failure.
struct picture_converter {
	ff_sws_ptr sws_ctx;  // the scaler, for formats not read directly
	bool direct = false; // read directly (no scaler)
	int width = 0;
	int height = 0;
	int format = 0;
	row_workspace rows; // the direct reading's
};

// Sets up (or keeps) the conversion that fits the picture; logs and resets
// the converter when there is none.
bool prepare_picture_converter(picture_converter *conv, const AVFrame *picture);

// Converts the whole picture into dst, laid out as bgra_layout_of() says
// (dst must hold that many bytes). False when no conversion fits the
// picture.
bool convert_picture_into(picture_converter *conv, const AVFrame *picture, uint8_t *dst,
			  int linesize);

// Converts the picture into out, (re)allocating its buffer when it is too
// small. False (logged) when the picture is skipped; out then holds no
// pixels.
bool convert_picture(picture_converter *conv, const AVFrame *picture, bgra_picture *out);

// Forgets the conversion.
void reset_picture_converter(picture_converter *conv);
