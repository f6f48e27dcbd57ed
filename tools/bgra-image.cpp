#include "bgra-image.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

bgra_image::bgra_image(int w, int h, uint32_t rgb) : width(w), height(h)
{
	pixels.resize(size_t(w) * size_t(h) * 4);
	fill_rect(this, 0, 0, w, h, rgb);
}

void fill_rect(bgra_image *image, int x, int y, int w, int h, uint32_t rgb)
{
	int x0 = std::max(x, 0);
	int y0 = std::max(y, 0);
	int x1 = std::min(x + w, image->width);
	int y1 = std::min(y + h, image->height);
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
		memcpy(dst->row(dy) + size_t(x0) * 4, src.row(sy) + size_t(x0 - x) * 4,
		       size_t(x1 - x0) * 4);
	}
}

bgra_image scale_bgra(const uint8_t *pixels, int width, int height, int stride, int w, int h)
{
	SwsContext *sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_BGRA,
					 SWS_AREA, nullptr, nullptr, nullptr);
	if (!sws)
		return {};
	bgra_image out(w, h);
	const uint8_t *src[1] = {pixels};
	const int src_stride[1] = {stride};
	uint8_t *dst[1] = {out.pixels.data()};
	const int dst_stride[1] = {w * 4};
	sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
	sws_freeContext(sws);
	return out;
}
