// Decoded pictures that go to the graphics card as their planes (see
// picture-planes.h).

#include "picture-planes.h"

#include <obs-module.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

// The largest picture the host can hold as a texture, per side; larger ones
// go to the scaler, which refuses them with its message.
static constexpr int max_texture_side = 16384;

// Y, U and V (and A) each alone in planes 0, 1 and 2 (and 3), every sample
// of the same depth, unshifted, at 4:2:0, 4:2:2 or 4:4:4.
static bool planar_yuv(const AVPixFmtDescriptor *desc, plane_format *format)
{
	const uint64_t refused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
				 AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
				 AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT;
	int components = desc->nb_components;
	int bits = desc->comp[0].depth;
	if ((desc->flags & refused) || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) ||
	    (components != 3 && components != 4) || bits < 8 || bits > 16)
		return false;
	int bytes = bits > 8 ? 2 : 1;
	for (int i = 0; i < components; i++) {
		const AVComponentDescriptor &c = desc->comp[i];
		if (c.plane != i || c.depth != bits || c.shift != 0 || c.offset != 0 ||
		    c.step != bytes)
			return false;
	}
	int cx = desc->log2_chroma_w;
	int cy = desc->log2_chroma_h;
	if (!((cx == 1 && cy <= 1) || (cx == 0 && cy == 0)))
		return false;
	format->layout = plane_layout::planar;
	format->planes = components;
	format->bits = bits;
	format->chroma_x = cx;
	format->chroma_y = cy;
	format->alpha = components == 4;
	return true;
}

// Four bytes a pixel, one each for red, green, blue and alpha (or unused).
static bool packed_rgb(const AVPixFmtDescriptor *desc, plane_format *format)
{
	const uint64_t refused = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL |
				 AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
				 AV_PIX_FMT_FLAG_FLOAT;
	int components = desc->nb_components;
	if ((desc->flags & refused) || !(desc->flags & AV_PIX_FMT_FLAG_RGB) ||
	    (components != 3 && components != 4))
		return false;
	for (int i = 0; i < components; i++) {
		const AVComponentDescriptor &c = desc->comp[i];
		if (c.plane != 0 || c.step != 4 || c.depth != 8 || c.shift != 0 || c.offset > 3)
			return false;
		format->byte_of[i] = c.offset;
	}
	format->layout = plane_layout::packed;
	format->planes = 1;
	format->alpha = components == 4;
	return true;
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
	if (!desc)
		return format;
	if (av_format == AV_PIX_FMT_NV12) {
		format.layout = plane_layout::nv12;
		format.planes = 2;
		format.chroma_x = 1;
		format.chroma_y = 1;
		return format;
	}
	if (planar_yuv(desc, &format)) {
		format.jpeg = jpeg_format(av_format);
		return format;
	}
	if (packed_rgb(desc, &format))
		return format;
	return plane_format{};
}

plane_texture plane_texture_of(const plane_format &format, int width, int height, int plane)
{
	plane_texture texture;
	bool chroma = (plane == 1 || plane == 2) && format.layout != plane_layout::packed;
	texture.width = uint32_t(chroma ? AV_CEIL_RSHIFT(width, format.chroma_x) : width);
	texture.height = uint32_t(chroma ? AV_CEIL_RSHIFT(height, format.chroma_y) : height);
	int texel_bytes = format.bits > 8 ? 2 : 1;
	switch (format.layout) {
	case plane_layout::packed:
		texture.format = GS_RGBA;
		texel_bytes = 4;
		break;
	case plane_layout::nv12:
		texture.format = plane == 1 ? GS_R8G8 : GS_R8;
		texel_bytes = plane == 1 ? 2 : 1;
		break;
	case plane_layout::planar:
		texture.format = format.bits > 8 ? GS_R16 : GS_R8;
		break;
	case plane_layout::none:
		return plane_texture{};
	}
	texture.row_bytes = size_t(texture.width) * size_t(texel_bytes);
	return texture;
}

float plane_sample_scale(const plane_format &format)
{
	return format.bits > 8 ? float(65535.0 / double((1 << format.bits) - 1)) : 1.0f;
}

size_t plane_upload_bytes(const plane_format &format, int width, int height)
{
	size_t bytes = 0;
	for (int i = 0; i < format.planes; i++) {
		plane_texture texture = plane_texture_of(format, width, height, i);
		bytes += texture.row_bytes * texture.height;
	}
	return bytes;
}

plane_format plane_format_for(const AVFrame *picture)
{
	plane_format format = plane_format_of(picture->format);
	if (picture->width <= 0 || picture->height <= 0 || picture->width > max_texture_side ||
	    picture->height > max_texture_side)
		return plane_format{};
	// Rows stored bottom-up (a negative line size) are the scaler's to turn.
	for (int i = 0; i < format.planes; i++) {
		if (!picture->data[i] || picture->linesize[i] <= 0)
			return plane_format{};
	}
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

// Packed RGB: each row picks one byte of the texel.
static colour_rows channel_rows(const plane_format &format)
{
	colour_rows out;
	for (int r = 0; r < 3; r++)
		out.rows[r][format.byte_of[r]] = 1.0f;
	if (format.alpha)
		out.alpha[format.byte_of[3]] = 1.0f;
	return out;
}

colour_rows picture_colour_rows(const AVFrame *picture, const plane_format &format)
{
	if (format.layout == plane_layout::packed)
		return channel_rows(format);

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

// A new reference to the picture's buffers in out's frame (allocated once).
static bool reference_picture(const AVFrame *picture, plane_picture *out)
{
	if (!out->frame)
		out->frame.reset(av_frame_alloc());
	int ret = out->frame ? 0 : AVERROR(ENOMEM);
	if (ret == 0) {
		av_frame_unref(out->frame.get());
		ret = av_frame_ref(out->frame.get(), picture);
	}
	if (ret < 0) {
		char reason[AV_ERROR_MAX_STRING_SIZE] = "";
		av_strerror(ret, reason, sizeof(reason));
		blog(LOG_ERROR, "unable to keep the decoded picture (%s)", reason);
		return false;
	}
	return true;
}

bool keep_plane_picture(const AVFrame *picture, const plane_format &format, plane_picture *out)
{
	if (!reference_picture(picture, out))
		return false;
	out->format = format;
	out->colour = picture_colour_rows(picture, format);
	return true;
}

bool share_plane_picture(const plane_picture &from, plane_picture *out)
{
	if (!from.frame || !reference_picture(from.frame.get(), out))
		return false;
	out->format = from.format;
	out->colour = from.colour;
	return true;
}

void drop_plane_picture(plane_picture *picture)
{
	if (picture->frame)
		av_frame_unref(picture->frame.get());
}
