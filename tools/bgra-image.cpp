/*
 * Allocates, copies, fills and scales BGRA pictures. Every new buffer comes from one helper that
 * sets size, stride and pixels together or leaves the picture untouched, so a failed allocation
 * shows as an empty picture with zero sides, over which the row loops do nothing.
 */
#include "bgra-image.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace {

// FFmpeg's largest SIMD block; av_image_alloc also leaves this much slack
// after the last row.
constexpr int row_align = 64;

void allocate(bgra_image *image, int w, int h)
{
	uint8_t *planes[4] = {};
	int linesizes[4] = {};
	if (w <= 0 || h <= 0 ||
	    av_image_alloc(planes, linesizes, w, h, AV_PIX_FMT_BGRA, row_align) < 0)
		return;
	// BGRA is a packed format, so plane 0 is the whole allocation and the picture takes ownership
	// of it.
	image->pixels.reset(planes[0]);
	image->width = w;
	image->height = h;
	image->stride = linesizes[0];
}

} // namespace

bgra_image::bgra_image(int w, int h, uint32_t rgb)
{
	allocate(this, w, h);
	fill_rect(this, 0, 0, width, height, rgb);
}

bgra_image::bgra_image(const bgra_image &other)
{
	*this = other;
}

bgra_image &bgra_image::operator=(const bgra_image &other)
{
	// Without this check, self-assignment would drop the pixels before copying them.
	if (this == &other)
		return *this;
	*this = bgra_image();
	allocate(this, other.width, other.height);
	for (int y = 0; y < height; y++)
		memcpy(row(y), other.row(y), size_t(width) * 4);
	return *this;
}

void fill_rect(bgra_image *image, int x, int y, int w, int h, uint32_t rgb)
{
	int x0 = std::max(x, 0);
	int y0 = std::max(y, 0);
	int x1 = std::min(x + w, image->width);
	int y1 = std::min(y + h, image->height);
	// Memory order is blue, green, red, alpha: 0x1e2128 is stored as 28 21 1e ff.
	const uint8_t px[4] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255};
	for (int yy = y0; yy < y1; yy++) {
		uint8_t *p = image->row(yy) + size_t(x0) * 4;
		for (int xx = x0; xx < x1; xx++, p += 4)
			memcpy(p, px, 4);
	}
}

void blit(bgra_image *dst, const bgra_image &src, int x, int y)
{
	int x0 = std::max(x, 0);
	int x1 = std::min(x + src.width, dst->width);
	if (x1 <= x0)
		return;
	for (int sy = 0; sy < src.height; sy++) {
		int dy = y + sy;
		if (dy < 0 || dy >= dst->height)
			continue;
		// With x = -3, x0 is 0 and copying starts at source column 3.
		memcpy(dst->row(dy) + size_t(x0) * 4, src.row(sy) + size_t(x0 - x) * 4,
		       size_t(x1 - x0) * 4);
	}
}

bgra_image scale_bgra(const uint8_t *pixels, int width, int height, int stride, int w, int h)
{
	ff_sws_ptr sws(sws_getContext(width, height, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_BGRA,
				      SWS_AREA, nullptr, nullptr, nullptr));
	if (!sws)
		return {};
	bgra_image out(w, h);
	if (out.empty())
		return {};
	const uint8_t *src[1] = {pixels};
	const int src_stride[1] = {stride};
	uint8_t *dst[1] = {out.row(0)};
	const int dst_stride[1] = {out.stride};
	// The whole picture goes through as one slice, starting at row 0.
	sws_scale(sws.get(), src, src_stride, 0, height, dst, dst_stride);
	return out;
}
