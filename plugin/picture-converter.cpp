// The conversion of decoded pictures to BGRA (see picture-converter.h).

#include "picture-converter.h"
#include "picture-planes.h"
#include "picture-rows.h"

#include <obs-module.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <climits>
#include <cstring>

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

// Every component 8 to 16 bits, each sample in whole bytes of its own.
// UYYVYY411's luma comes in pairs 6 bytes apart, which its descriptor
// cannot say (it gives one sample every 4 bytes): read so, a row would run
// far past its end.
static bool direct_readable(int format, const AVPixFmtDescriptor *desc)
{
	const uint64_t refused = AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
				 AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER |
				 AV_PIX_FMT_FLAG_PAL;
	if (!desc || (desc->flags & refused) || format == AV_PIX_FMT_XYZ12LE ||
	    format == AV_PIX_FMT_XYZ12BE || format == AV_PIX_FMT_UYYVYY411 ||
	    desc->nb_components < 1 || desc->log2_chroma_w > 2 || desc->log2_chroma_h > 2)
		return false;
	bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
	if (rgb && desc->nb_components < 3)
		return false;
	int depth = desc->comp[0].depth;
	int bytes = depth > 8 ? 2 : 1;
	if (depth < 8 || depth > 16)
		return false;
	for (int i = 0; i < desc->nb_components; i++) {
		const AVComponentDescriptor &c = desc->comp[i];
		if (c.depth != depth || c.step % bytes || c.offset % bytes ||
		    c.shift + c.depth > bytes * 8)
			return false;
	}
	return true;
}

static sample_plane sample_plane_of(const AVFrame *picture, const AVPixFmtDescriptor *desc, int i)
{
	const AVComponentDescriptor &c = desc->comp[i];
	sample_plane p;
	p.wide = c.depth > 8;
	int bytes = p.wide ? 2 : 1;
	p.data = picture->data[c.plane];
	p.linesize = picture->linesize[c.plane];
	p.step = c.step / bytes;
	p.offset = c.offset / bytes;
	p.shift = c.shift;
	p.mask = (1u << c.depth) - 1;
	p.swap = p.wide && (desc->flags & AV_PIX_FMT_FLAG_BE);
	return p;
}

static picture_samples picture_samples_of(const AVFrame *picture)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
	picture_samples s;
	s.rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
	s.alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
	s.colours = desc->nb_components - (s.alpha ? 1 : 0);
	for (int i = 0; i < desc->nb_components; i++)
		s.comp[i < s.colours ? i : 3] = sample_plane_of(picture, desc, i);
	s.chroma_width = AV_CEIL_RSHIFT(picture->width, desc->log2_chroma_w);
	s.chroma_height = AV_CEIL_RSHIFT(picture->height, desc->log2_chroma_h);
	return s;
}

// The picture's matrix and range (as the effect converts the same formats)
// over the codes of its depth; grey with neutral chroma folded in.
static pixel_matrix pixel_matrix_of(const AVFrame *picture, const picture_samples &s)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
	int bits = desc->comp[0].depth;
	float max_code = float((1 << bits) - 1);
	pixel_matrix out;
	out.alpha_scale = s.alpha ? 255.0f / max_code : 1.0f;
	if (s.rgb) {
		for (int r = 0; r < 3; r++)
			out.m[r][r] = 255.0f / max_code;
		return out;
	}
	plane_format format;
	format.layout = plane_layout::planar;
	format.bits = bits;
	format.jpeg = picture_full_range(picture);
	colour_rows rows = picture_colour_rows(picture, format);
	for (int r = 0; r < 3; r++) {
		for (int c = 0; c < 3; c++)
			out.m[r][c] = 255.0f * rows.rows[r][c] / max_code;
		out.m[r][3] = 255.0f * rows.rows[r][3];
		if (s.colours == 1) {
			float neutral = float(128 << (bits - 8));
			out.m[r][3] += (out.m[r][1] + out.m[r][2]) * neutral;
			out.m[r][1] = out.m[r][2] = 0.0f;
		}
	}
	return out;
}

// Paletted: each pixel its palette entry, which is a native-order ARGB word
// (BGRA bytes here); straight into the row where it is word-aligned.
static void convert_paletted(const AVFrame *picture, uint8_t *dst, int linesize)
{
	uint32_t palette[256];
	memcpy(palette, picture->data[1], sizeof(palette));
	int width = picture->width; // read once: the rows might alias the picture
	for (int y = 0; y < picture->height; y++) {
		const uint8_t *src = picture->data[0] + ptrdiff_t(y) * picture->linesize[0];
		uint8_t *row = dst + ptrdiff_t(y) * linesize;
		if (reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) == 0) {
			look_up_row(palette, src, 1, width, reinterpret_cast<uint32_t *>(row));
		} else {
			for (int x = 0; x < width; x++)
				memcpy(row + size_t(x) * 4, &palette[src[x]], 4);
		}
	}
}

static void prepare_direct(picture_converter *conv, const AVPixFmtDescriptor *desc)
{
	conv->direct = true;
	if (conv->format != AV_PIX_FMT_PAL8)
		prepare_row_workspace(&conv->rows, conv->width, conv->height,
				      AV_CEIL_RSHIFT(conv->width, desc->log2_chroma_w));
}

void reset_picture_converter(picture_converter *conv)
{
	conv->sws_ctx.reset();
	conv->direct = false;
	conv->width = 0;
	conv->height = 0;
	conv->format = 0;
}

// Formats not read directly: the scaler, with exact rounding and full chroma
// (its fast converters are up to 3 codes off, and wrong in the last row of
// high bit depths).
static SwsContext *make_scaler(const AVFrame *picture)
{
	const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
	SwsContext *ctx = sws_getContext(
	    picture->width, picture->height, AVPixelFormat(picture->format), picture->width,
	    picture->height, AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
	if (ctx)
		set_colour_details(ctx, picture);
	return ctx;
}

bool prepare_picture_converter(picture_converter *conv, const AVFrame *picture)
{
	int width = picture->width;
	int height = picture->height;
	int format = picture->format;

	if ((conv->direct || conv->sws_ctx) && width == conv->width && height == conv->height &&
	    format == conv->format)
		return true;

	reset_picture_converter(conv);

	if (width <= 0 || height <= 0) {
		blog(LOG_ERROR,
		     "unable to create a sws context that has a width(%d) or height(%d) of zero.",
		     width, height);
		return false;
	}

	// Bigger than any texture the host can make: refuse it here rather
	// than let the upload fail (or take the host down) later.
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(format));
	bool fits = width <= max_texture_side && height <= max_texture_side;
	if (fits && (format == AV_PIX_FMT_PAL8 || direct_readable(format, desc))) {
		conv->width = width;
		conv->height = height;
		conv->format = format;
		prepare_direct(conv, desc);
		return true;
	}
	SwsContext *ctx = fits ? make_scaler(picture) : nullptr;
	if (!ctx) {
		blog(LOG_ERROR,
		     "unable to create sws context with src{w:%d,h:%d,f:%d}->dst{w:%d,h:%d,f:%d}",
		     width, height, format, width, height, int(AV_PIX_FMT_BGRA));
		return false;
	}
	conv->sws_ctx.reset(ctx);
	conv->width = width;
	conv->height = height;
	conv->format = format;
	return true;
}

bool convert_picture_into(picture_converter *conv, const AVFrame *picture, uint8_t *dst,
			  int linesize)
{
	if (!prepare_picture_converter(conv, picture))
		return false;
	if (conv->direct && conv->format == AV_PIX_FMT_PAL8) {
		convert_paletted(picture, dst, linesize);
	} else if (conv->direct) {
		picture_samples samples = picture_samples_of(picture);
		convert_rows(&conv->rows, samples, pixel_matrix_of(picture, samples), dst,
			     linesize);
	} else {
		uint8_t *planes[4] = {dst, nullptr, nullptr, nullptr};
		int linesizes[4] = {linesize, 0, 0, 0};
		sws_scale(conv->sws_ctx.get(), picture->data, picture->linesize, 0, picture->height,
			  planes, linesizes);
	}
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
	if (!prepare_picture_converter(conv, picture)) {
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
