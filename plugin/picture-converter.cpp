// The conversion of decoded pictures to BGRA (see picture-converter.h).

#include "picture-converter.h"

#include <obs-module.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <climits>

// The largest picture the host can hold as a texture, per side.
static constexpr int max_texture_side = 16384;
static constexpr int row_alignment = 64;

bgra_layout bgra_layout_of(int width, int height)
{
	if (width <= 0 || height <= 0 || width > INT_MAX / 4 - row_alignment)
		return {0, 0};
	int linesize = (width * 4 + row_alignment - 1) / row_alignment * row_alignment;
	return {linesize, size_t(linesize) * size_t(height) + bgra_slack};
}

// The colour matrix a player would use for this picture: the one the clip
// states, else the usual guess (BT.709 for HD sizes, BT.601 below).
static int picture_colorspace(const AVFrame *picture)
{
	switch (picture->colorspace) {
	case AVCOL_SPC_BT709:
		return SWS_CS_ITU709;
	case AVCOL_SPC_FCC:
		return SWS_CS_FCC;
	case AVCOL_SPC_SMPTE240M:
		return SWS_CS_SMPTE240M;
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
		return SWS_CS_BT2020;
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
		return SWS_CS_ITU601;
	default:
		return picture->width >= 1280 || picture->height > 576 ? SWS_CS_ITU709
								       : SWS_CS_ITU601;
	}
}

static bool picture_full_range(const AVFrame *picture)
{
	if (picture->color_range != AVCOL_RANGE_UNSPECIFIED)
		return picture->color_range == AVCOL_RANGE_JPEG;
	switch (picture->format) {
	case AV_PIX_FMT_YUVJ420P:
	case AV_PIX_FMT_YUVJ422P:
	case AV_PIX_FMT_YUVJ444P:
	case AV_PIX_FMT_YUVJ440P:
	case AV_PIX_FMT_YUVJ411P:
		return true;
	default:
		return false;
	}
}

static void set_colour_details(SwsContext *ctx, const AVFrame *picture)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
	if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB))
		return;
	const int *source = sws_getCoefficients(picture_colorspace(picture));
	const int *target = sws_getCoefficients(SWS_CS_DEFAULT);
	sws_setColorspaceDetails(ctx, source, picture_full_range(picture) ? 1 : 0, target, 1, 0,
				 1 << 16, 1 << 16);
}

void reset_picture_converter(picture_converter *conv)
{
	conv->sws_ctx.reset();
	conv->sws_width = 0;
	conv->sws_height = 0;
	conv->sws_format = 0;
}

bool prepare_sws_context(picture_converter *conv, const AVFrame *picture)
{
	int width = picture->width;
	int height = picture->height;
	int format = picture->format;

	if (conv->sws_ctx && width == conv->sws_width && height == conv->sws_height &&
	    format == conv->sws_format)
		return true;

	reset_picture_converter(conv);

	if (width <= 0 || height <= 0) {
		blog(LOG_ERROR,
		     "unable to create a sws context that has a width(%d) or height(%d) of zero.",
		     width, height);
		return false;
	}

	// Bigger than any texture the host can make: refuse it here rather
	// than let the upload fail (or take the host down) later. The fast
	// converters are up to 3 codes off (and wrong in the last row of high
	// bit depths); exact rounding and full chroma keep within one.
	SwsContext *ctx = nullptr;
	const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
	if (width <= max_texture_side && height <= max_texture_side)
		ctx = sws_getContext(width, height, AVPixelFormat(format), width, height,
				     AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
	if (!ctx) {
		blog(LOG_ERROR,
		     "unable to create sws context with src{w:%d,h:%d,f:%d}->dst{w:%d,h:%d,f:%d}",
		     width, height, format, width, height, int(AV_PIX_FMT_BGRA));
		return false;
	}
	set_colour_details(ctx, picture);
	conv->sws_ctx.reset(ctx);
	conv->sws_width = width;
	conv->sws_height = height;
	conv->sws_format = format;
	return true;
}

bool convert_picture_into(picture_converter *conv, const AVFrame *picture, uint8_t *dst,
			  int linesize)
{
	if (!prepare_sws_context(conv, picture))
		return false;
	uint8_t *planes[4] = {dst, nullptr, nullptr, nullptr};
	int linesizes[4] = {linesize, 0, 0, 0};
	sws_scale(conv->sws_ctx.get(), picture->data, picture->linesize, 0, picture->height, planes,
		  linesizes);
	return true;
}

static void drop_pixels(bgra_picture *out)
{
	out->pixels.reset();
	out->capacity = 0;
	out->width = 0;
	out->height = 0;
	out->linesize = 0;
}

// The buffer changes hands with the render thread, so each picture makes
// sure the one it is given is large enough.
static bool reserve_pixels(bgra_picture *out, const bgra_layout &layout)
{
	if (out->capacity >= layout.size)
		return true;
	drop_pixels(out);
	out->pixels.reset(static_cast<uint8_t *>(av_malloc(layout.size)));
	if (!out->pixels) {
		blog(LOG_ERROR, "unable to allocate sws pixel data with size %lld",
		     static_cast<long long>(layout.size));
		return false;
	}
	out->capacity = layout.size;
	return true;
}

bool convert_picture(picture_converter *conv, const AVFrame *picture, bgra_picture *out)
{
	if (!prepare_sws_context(conv, picture)) {
		drop_pixels(out);
		return false;
	}
	bgra_layout layout = bgra_layout_of(picture->width, picture->height);
	if (!reserve_pixels(out, layout)) {
		reset_picture_converter(conv);
		return false;
	}
	convert_picture_into(conv, picture, out->pixels.get(), layout.linesize);
	out->width = picture->width;
	out->height = picture->height;
	out->linesize = layout.linesize;
	return true;
}
