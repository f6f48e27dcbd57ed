#pragma once

// A picture in memory as the preview handles it: BGRA, rows tightly packed.

#include <cstddef>
#include <cstdint>
#include <vector>

struct bgra_image {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> pixels; // width * height * 4 bytes

	bgra_image() = default;
	bgra_image(int w, int h, uint32_t rgb = 0);

	uint8_t *row(int y) { return pixels.data() + size_t(y) * size_t(width) * 4; }
	const uint8_t *row(int y) const { return pixels.data() + size_t(y) * size_t(width) * 4; }
};

// Fills a rectangle (clipped to the picture) with an opaque 0xRRGGBB colour.
void fill_rect(bgra_image *image, int x, int y, int w, int h, uint32_t rgb);

// Copies src into dst with its top-left corner at x, y (clipped).
void blit(bgra_image *dst, const bgra_image &src, int x, int y);

// A copy of a BGRA picture (stride in bytes) scaled to w x h with an
// area filter; an empty image when the conversion cannot be set up.
bgra_image scale_bgra(const uint8_t *pixels, int width, int height, int stride, int w, int h);
