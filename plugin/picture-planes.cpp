// Decoded pictures kept as their planes (see picture-planes.h).

#include "picture-planes.h"

#include <obs-module.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

static constexpr int row_alignment = 64;

// Every component in a plane of its own (or U and V sharing the second,
// NV12 style), no bit shift, little-endian, 4:2:0, 4:2:2 or 4:4:4.
static bool plain_components(const AVPixFmtDescriptor *desc, int bits)
{
	int bytes = bits > 8 ? 2 : 1;
	for (int i = 0; i < desc->nb_components; i++) {
		const AVComponentDescriptor &c = desc->comp[i];
		if (c.depth != bits || c.shift != 0)
			return false;
		if (c.step != (desc->nb_components == 3 && c.plane == 1 && i > 0 &&
				       desc->comp[1].plane == desc->comp[2].plane
				   ? 2 * bytes
				   : bytes))
			return false;
	}
	int cx = desc->log2_chroma_w;
	int cy = desc->log2_chroma_h;
	return (cx == 1 && cy <= 1) || (cx == 0 && cy == 0);
}

static bool jpeg_format(int av_format)
{
	switch (av_format) {
	case AV_PIX_FMT_YUVJ420P:
	case AV_PIX_FMT_YUVJ422P:
	case AV_PIX_FMT_YUVJ444P:
		return true;
	default:
		return false;
	}
}

plane_format plane_format_of(int av_format)
{
	plane_format format;
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(av_format));
	const uint64_t refused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
				 AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
				 AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT;
	if (!desc || (desc->flags & refused) || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR))
		return format;
	int bits = desc->comp[0].depth;
	if (bits < 8 || bits > 16 || !plain_components(desc, bits))
		return format;

	if (av_format == AV_PIX_FMT_NV12) {
		format.layout = plane_layout::nv12;
		format.planes = 2;
	} else if (desc->nb_components >= 3 && desc->comp[0].plane == 0 &&
		   desc->comp[1].plane == 1 && desc->comp[2].plane == 2 &&
		   (desc->nb_components == 3 || desc->comp[3].plane == 3)) {
		format.layout = plane_layout::planar;
		format.planes = desc->nb_components;
	} else {
		return format;
	}
	format.bits = bits;
	format.chroma_x = desc->log2_chroma_w;
	format.chroma_y = desc->log2_chroma_h;
	format.alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
	format.jpeg = jpeg_format(av_format);
	return format;
}

// Luma weights of the matrix a player would use: the one the clip states,
// else BT.709 for HD sizes and BT.601 below (as the scaler path guesses).
static void luma_weights(const AVFrame *picture, double *kr, double *kb)
{
	switch (picture->colorspace) {
	case AVCOL_SPC_BT709:
		*kr = 0.2126, *kb = 0.0722;
		return;
	case AVCOL_SPC_FCC:
		*kr = 0.30, *kb = 0.11;
		return;
	case AVCOL_SPC_SMPTE240M:
		*kr = 0.212, *kb = 0.087;
		return;
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
		*kr = 0.2627, *kb = 0.0593;
		return;
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
		*kr = 0.299, *kb = 0.114;
		return;
	default:
		if (picture->width >= 1280 || picture->height > 576)
			*kr = 0.2126, *kb = 0.0722;
		else
			*kr = 0.299, *kb = 0.114;
		return;
	}
}

colour_rows picture_colour_rows(const AVFrame *picture, const plane_format &format)
{
	double kr, kb;
	luma_weights(picture, &kr, &kb);
	double kg = 1.0 - kr - kb;
	bool full = picture->color_range != AVCOL_RANGE_UNSPECIFIED
			? picture->color_range == AVCOL_RANGE_JPEG
			: format.jpeg;

	// Normalised sample s = code / max_code; Y = s * y_scale + y_offset,
	// and U, V likewise, centred on 0.
	double max_code = double((1 << format.bits) - 1);
	double step = double(1 << (format.bits - 8));
	double y_range = full ? max_code : 219.0 * step;
	double c_range = full ? max_code : 224.0 * step;
	double y_scale = max_code / y_range;
	double y_offset = full ? 0.0 : -16.0 * step / y_range;
	double c_scale = max_code / c_range;
	double c_offset = -128.0 * step / c_range;

	// R = Y + cr_r V; G = Y + cb_g U + cr_g V; B = Y + cb_b U.
	double cr_r = 2.0 * (1.0 - kr);
	double cb_b = 2.0 * (1.0 - kb);
	double cb_g = -cb_b * kb / kg;
	double cr_g = -cr_r * kr / kg;
	const double m[3][3] = {{1.0, 0.0, cr_r}, {1.0, cb_g, cr_g}, {1.0, cb_b, 0.0}};

	colour_rows out;
	for (int r = 0; r < 3; r++) {
		out.rows[r][0] = float(m[r][0] * y_scale);
		out.rows[r][1] = float(m[r][1] * c_scale);
		out.rows[r][2] = float(m[r][2] * c_scale);
		out.rows[r][3] =
		    float(m[r][0] * y_offset + m[r][1] * c_offset + m[r][2] * c_offset);
	}
	return out;
}

// Reserves a 64-byte aligned buffer for a plane of width x height texels of
// the given bytes each.
static bool reserve_plane(picture_plane *plane, int width, int height, int texel_bytes)
{
	int linesize = (width * texel_bytes + row_alignment - 1) / row_alignment * row_alignment;
	size_t size = size_t(linesize) * size_t(height);
	if (plane->capacity < size) {
		plane->data.reset(static_cast<uint8_t *>(av_malloc(size)));
		plane->capacity = plane->data ? size : 0;
		if (!plane->data) {
			blog(LOG_ERROR, "unable to allocate picture plane with size %lld",
			     static_cast<long long>(size));
			return false;
		}
	}
	plane->linesize = linesize;
	plane->width = width;
	plane->height = height;
	return true;
}

bool copy_picture_planes(const AVFrame *picture, const plane_format &format, plane_picture *out)
{
	int sample_bytes = format.bits > 8 ? 2 : 1;
	int chroma_w = AV_CEIL_RSHIFT(picture->width, format.chroma_x);
	int chroma_h = AV_CEIL_RSHIFT(picture->height, format.chroma_y);
	for (int i = 0; i < format.planes; i++) {
		bool chroma = i == 1 || i == 2;
		int width = chroma ? chroma_w : picture->width;
		int height = chroma ? chroma_h : picture->height;
		int texel_bytes =
		    format.layout == plane_layout::nv12 && i == 1 ? 2 * sample_bytes : sample_bytes;
		picture_plane *plane = &out->plane[i];
		if (!reserve_plane(plane, width, height, texel_bytes))
			return false;
		av_image_copy_plane(plane->data.get(), plane->linesize, picture->data[i],
				    picture->linesize[i], width * texel_bytes, height);
	}
	for (int i = format.planes; i < 4; i++)
		out->plane[i] = picture_plane{};
	out->format = format;
	out->colour = picture_colour_rows(picture, format);
	out->width = picture->width;
	out->height = picture->height;
	return true;
}

size_t plane_picture_bytes(const plane_picture &picture)
{
	size_t bytes = 0;
	for (int i = 0; i < picture.format.planes; i++)
		bytes += size_t(picture.plane[i].linesize) * size_t(picture.plane[i].height);
	return bytes;
}
