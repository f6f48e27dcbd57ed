#pragma once

// A picture in memory as the preview handles it: BGRA, each row starting
// on a 64-byte boundary and slack after the last row, as FFmpeg's own
// buffers have. swscale's SIMD output writes whole blocks past the end of
// a row; into a tightly packed buffer that would run past the last row
// (and leave the last pixels of a row unwritten). Read rows with row().

#include "ff-owners.h"

#include <cstddef>
#include <cstdint>

struct bgra_image {
	int width = 0;
	int height = 0;
	int stride = 0;      // bytes from one row to the next, a multiple of 64
	ff_bytes_ptr pixels; // null when empty or when allocation failed

	bgra_image() = default;
	// Filled with the opaque colour 0xRRGGBB; empty when out of memory.
	bgra_image(int w, int h, uint32_t rgb = 0);
	bgra_image(const bgra_image &other);
	bgra_image &operator=(const bgra_image &other);
	bgra_image(bgra_image &&) = default;
	bgra_image &operator=(bgra_image &&) = default;

	bool empty() const { return !pixels; }
	uint8_t *row(int y) { return pixels.get() + size_t(y) * size_t(stride); }
	const uint8_t *row(int y) const { return pixels.get() + size_t(y) * size_t(stride); }
};

// Fills a rectangle (clipped to the picture) with an opaque 0xRRGGBB colour.
void fill_rect(bgra_image *image, int x, int y, int w, int h, uint32_t rgb);

// Copies src into dst with its top-left corner at x, y (clipped).
void blit(bgra_image *dst, const bgra_image &src, int x, int y);

// A copy of a BGRA picture (stride in bytes) scaled to w x h with an
// area filter; an empty image when the conversion cannot be set up.
bgra_image scale_bgra(const uint8_t *pixels, int width, int height, int stride, int w, int h);
