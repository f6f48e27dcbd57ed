// The conversion of decoded pictures to BGRA (see picture-converter.h).

// The intrinsics come first: the host's headers alias them (SIMDe) and
// would rename them in the compiler's own headers.
#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "picture-converter.h"
#include "picture-planes.h"

#include <obs-module.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
	      "a BGRA pixel is composed as one little-endian word");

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

// The row loops are plain loops the compiler turns into vector code; where
// the CPU has AVX2 the rows are converted by a clone built for it.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VECTOR_CLONES
#define VECTOR_CLONES
#endif
#define ROW_STEP [[gnu::always_inline]] static inline

// Where one component's samples lie in a picture.
struct sample_plane {
	const uint8_t *data = nullptr;
	ptrdiff_t linesize = 0;
	int step = 1;   // samples from one pixel's to the next
	int offset = 0; // samples before a row's first
	int shift = 0;
	unsigned mask = 0xff;
	bool wide = false; // 16-bit samples
	bool swap = false; // stored big-endian
};

// A picture's components as the direct reading takes them: Y, U, V and A,
// or R, G, B and A.
struct picture_samples {
	sample_plane comp[4];
	int colours = 3; // 1 for grey: no chroma
	bool alpha = false;
	bool rgb = false;
	int chroma_width = 0;
	int chroma_height = 0;
};

// What a row of the picture turns into: out = m[c] . (c0, c1, c2, 1) for
// red, green and blue in codes 0 to 255, and alpha = a * alpha_scale.
struct pixel_matrix {
	float m[3][4] = {};
	float alpha_scale = 1.0f;
};

// Every component 8 to 16 bits, each sample in whole bytes of its own.
static bool direct_readable(int format, const AVPixFmtDescriptor *desc)
{
	const uint64_t refused = AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
				 AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER |
				 AV_PIX_FMT_FLAG_PAL;
	if (!desc || (desc->flags & refused) || format == AV_PIX_FMT_XYZ12LE ||
	    format == AV_PIX_FMT_XYZ12BE || desc->nb_components < 1 || desc->log2_chroma_w > 2 ||
	    desc->log2_chroma_h > 2)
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

// Samples of one row as floats (codes of the format's depth).
ROW_STEP void load_row(const sample_plane &p, int row, int count, float *out)
{
	const uint8_t *line = p.data + ptrdiff_t(row) * p.linesize;
	if (!p.wide) {
		const uint8_t *s = line + p.offset;
		if (p.step == 1) {
			for (int x = 0; x < count; x++)
				out[x] = float(s[x]);
		} else {
			for (int x = 0; x < count; x++)
				out[x] = float(s[ptrdiff_t(x) * p.step]);
		}
		return;
	}
	const auto *s = reinterpret_cast<const uint16_t *>(line) + p.offset;
	if (p.step == 1 && p.shift == 0 && !p.swap) {
		for (int x = 0; x < count; x++)
			out[x] = float(s[x]);
		return;
	}
	for (int x = 0; x < count; x++) {
		unsigned v = s[ptrdiff_t(x) * p.step];
		if (p.swap)
			v = ((v & 0xff) << 8) | (v >> 8);
		out[x] = float((v >> p.shift) & p.mask);
	}
}

// Where output sample i of count lies among source samples (in source
// samples from the first one's centre), worked as FFmpeg's scaler works it:
// its step in 16.16 fixed point, so that long rows drift as its do.
static double scaler_position(int i, int source_count, int count)
{
	int64_t step = ((int64_t(source_count) << 16) + (count >> 1)) / count;
	return double(step * (2 * int64_t(i) + 1) - 65536) / 131072.0;
}

// The chroma rows output row y takes, as FFmpeg's scaler takes them (its
// colours are the reference): between two chroma rows the first, or from
// half-way on (in its 12-bit weights) the two averaged, the last rows the
// last two averaged; from three chroma rows or fewer the nearest.
static void chroma_rows_of(int y, int height, int chroma_height, int *a, int *b)
{
	double pos = scaler_position(y, chroma_height, height);
	int first = int(std::floor(pos));
	if (chroma_height == height) {
		*a = *b = y;
	} else if (chroma_height <= 3) {
		*a = *b = std::clamp(int(std::floor(pos + 0.5)), 0, chroma_height - 1);
	} else if (first < 0) {
		*a = *b = 0;
	} else if (first >= chroma_height - 1) {
		*a = chroma_height - 2;
		*b = chroma_height - 1;
	} else {
		*a = first;
		*b = pos - first >= 2047.5 / 4096 ? first + 1 : first;
	}
}

// The chroma row of rows a and b (the same, or two averaged).
ROW_STEP void chroma_row(const sample_plane &p, int a, int b, int count, float *out, float *spare)
{
	load_row(p, a, count, out);
	if (a == b)
		return;
	load_row(p, b, count, spare);
	for (int x = 0; x < count; x++)
		out[x] = (out[x] + spare[x]) * 0.5f;
}

// The chroma row widened to one sample an output column, by the columns'
// table (any ratio). The row starts at chroma[1].
ROW_STEP void widen_row(const picture_converter *conv, const float *chroma, int width, float *out)
{
	const int *from = conv->chroma_from.data();
	const int *next = conv->chroma_next.data();
	const float *weight = conv->chroma_weight.data();
	const float *row = chroma + 1;
	for (int x = 0; x < width; x++)
		out[x] = row[from[x]] + (row[next[x]] - row[from[x]]) * weight[x];
}

// The same where each chroma sample covers exactly n columns: column j of
// the n lies (j + 0.5) / n - 0.5 samples from its sample's centre, towards
// the neighbour on that side. The row has its edge samples repeated at
// chroma[0] and chroma[count + 1].
template <int n>
ROW_STEP void widen_exact(float *__restrict chroma, int count, float *__restrict out)
{
	chroma[0] = chroma[1];
	chroma[count + 1] = chroma[count];
	for (int i = 0; i < count; i++) {
		float centre = chroma[i + 1];
		float left = chroma[i] - centre;
		float right = chroma[i + 2] - centre;
		for (int j = 0; j < n; j++) {
			constexpr float half = 0.5f / n;
			float f = float(j) / n + half - 0.5f;
			out[i * n + j] = centre + (f < 0 ? left * -f : right * f);
		}
	}
}

// Clamped in int: float min and max keep the loop from being vectorised.
ROW_STEP uint32_t to_code(float v)
{
	return uint32_t(std::clamp(int(v + 0.5f), 0, 255));
}

// One row of pixels from its components' rows (opaque without alpha).
template <bool alpha>
ROW_STEP void pack_row(const float *__restrict c0, const float *__restrict c1,
		       const float *__restrict c2, const float *__restrict c3,
		       const pixel_matrix &matrix, int width, uint32_t *__restrict out)
{
	const pixel_matrix k = matrix;
	for (int x = 0; x < width; x++) {
		float a0 = c0[x], a1 = c1[x], a2 = c2[x];
		uint32_t r = to_code(k.m[0][0] * a0 + k.m[0][1] * a1 + k.m[0][2] * a2 + k.m[0][3]);
		uint32_t g = to_code(k.m[1][0] * a0 + k.m[1][1] * a1 + k.m[1][2] * a2 + k.m[1][3]);
		uint32_t b = to_code(k.m[2][0] * a0 + k.m[2][1] * a1 + k.m[2][2] * a2 + k.m[2][3]);
		uint32_t a = alpha ? to_code(c3[x] * k.alpha_scale) : 255;
		out[x] = b | (g << 8) | (r << 16) | (a << 24);
	}
}

// Rows of working floats, each two longer than the picture's: the
// components of one output row, the chroma rows and the chroma's part of
// red, green and blue (narrow: from their second float on, for the edges
// repeated around them; and widened to the picture) and a spare.
enum working_row {
	row_c0,
	row_c1,
	row_c2,
	row_alpha,
	row_u,
	row_v,
	row_spare,
	row_red,
	row_green,
	row_blue,
	row_wide_red,
	row_wide_green,
	row_wide_blue,
	working_rows
};

static size_t working_length(int width)
{
	return size_t(width) + 2;
}

static float *working(picture_converter *conv, int row)
{
	return conv->rows.data() + size_t(row) * working_length(conv->width);
}

// The chroma's part of one colour (row r of the matrix) over a chroma row:
// being linear it is widened after, and the pixels add only luma.
ROW_STEP void chroma_part(const float *__restrict u, const float *__restrict v, const float row[4],
			  int count, float *__restrict out)
{
	const float ku = row[1], kv = row[2], offset = row[3];
	for (int x = 0; x < count; x++)
		out[x] = ku * u[x] + kv * v[x] + offset;
}

// A narrow row (from narrow + 1) widened to the picture's width.
ROW_STEP const float *widen(const picture_converter *conv, int chroma_width, float *narrow,
			    float *wide)
{
	int width = conv->width;
	if (chroma_width == width)
		return narrow + 1;
	// Three chroma samples or fewer a row take the nearest (the table).
	if (chroma_width * 2 == width && chroma_width > 3)
		widen_exact<2>(narrow, chroma_width, wide);
	else if (chroma_width * 4 == width && chroma_width > 3)
		widen_exact<4>(narrow, chroma_width, wide);
	else
		widen_row(conv, narrow, width, wide);
	return wide;
}

struct colour_parts {
	const float *red, *green, *blue;
};

// The chroma's parts of red, green and blue for output row y, widened.
ROW_STEP colour_parts chroma_parts(picture_converter *conv, const picture_samples &s,
				   const pixel_matrix &k, int y)
{
	float *u = working(conv, row_u), *v = working(conv, row_v);
	float *spare = working(conv, row_spare);
	int count = s.chroma_width;
	int a, b;
	chroma_rows_of(y, conv->height, s.chroma_height, &a, &b);
	chroma_row(s.comp[1], a, b, count, u, spare);
	chroma_row(s.comp[2], a, b, count, v, spare);
	colour_parts parts;
	const float **part[3] = {&parts.red, &parts.green, &parts.blue};
	for (int c = 0; c < 3; c++) {
		float *narrow = working(conv, row_red + c);
		chroma_part(u, v, k.m[c], count, narrow + 1);
		*part[c] = widen(conv, count, narrow, working(conv, row_wide_red + c));
	}
	return parts;
}

// Pixels pair over chroma samples that cover two columns each, of 8-bit
// luma (and alpha) as stored.
static bool paired_pixels(const picture_samples &s, int width)
{
	const sample_plane &p = s.comp[0];
	const sample_plane &a = s.comp[3];
	return !s.rgb && s.colours == 3 && s.chroma_width * 2 == width && s.chroma_width > 3 &&
	       !p.wide && p.step == 1 && (!s.alpha || (!a.wide && a.step == 1));
}

// One row of YUV pixels: luma (codes, of any sample type) times its weight
// plus the chroma's parts.
template <typename T, bool alpha>
ROW_STEP void pack_yuv_row(const T *__restrict luma, float ky, const colour_parts &parts,
			   const float *__restrict a, float alpha_scale, int width,
			   uint32_t *__restrict out)
{
	const float *__restrict red = parts.red;
	const float *__restrict green = parts.green;
	const float *__restrict blue = parts.blue;
	for (int x = 0; x < width; x++) {
		float l = ky * float(luma[x]);
		uint32_t r = to_code(l + red[x]);
		uint32_t g = to_code(l + green[x]);
		uint32_t b = to_code(l + blue[x]);
		uint32_t al = alpha ? to_code(a[x] * alpha_scale) : 255;
		out[x] = b | (g << 8) | (r << 16) | (al << 24);
	}
}

template <bool alpha>
ROW_STEP void pack_yuv(picture_converter *conv, const picture_samples &s, const pixel_matrix &k,
		       int y, const colour_parts &parts, uint32_t *out)
{
	const sample_plane &p = s.comp[0];
	const uint8_t *line = p.data + ptrdiff_t(y) * p.linesize;
	const float *a = working(conv, row_alpha);
	int width = conv->width;
	// Luma as stored where it is plain samples; else read to floats.
	if (!p.wide && p.step == 1) {
		pack_yuv_row<uint8_t, alpha>(line + p.offset, k.m[0][0], parts, a, k.alpha_scale,
					     width, out);
	} else if (p.wide && p.step == 1 && p.shift == 0 && !p.swap) {
		const auto *luma = reinterpret_cast<const uint16_t *>(line) + p.offset;
		pack_yuv_row<uint16_t, alpha>(luma, k.m[0][0], parts, a, k.alpha_scale, width, out);
	} else {
		float *luma = working(conv, row_c0);
		load_row(p, y, width, luma);
		pack_yuv_row<float, alpha>(luma, k.m[0][0], parts, a, k.alpha_scale, width, out);
	}
}

// Paired pixels are worked in 16-bit fixed point with 5 bits of fraction
// (within a tenth of a code of the floats): the chroma's parts of red, green
// and blue per chroma row, half a code added for the rounding, clamped to
// codes -512 to 511 (theirs lie within -330 to 290) so that two added stay
// in 16 bits.
static constexpr int fraction_bits = 5;

ROW_STEP void fixed_part(const float *__restrict u, const float *__restrict v, const float row[4],
			 int count, int16_t *__restrict out)
{
	const float ku = row[1] * 32.0f, kv = row[2] * 32.0f;
	const float offset = row[3] * 32.0f + 16.5f + 32768.0f;
	for (int x = 0; x < count; x++)
		out[x + 1] =
		    int16_t(std::clamp(int(ku * u[x] + kv * v[x] + offset) - 32768, -16384, 16383));
	out[0] = out[1];
	out[count + 1] = out[count];
}

// The three parts of chroma row `row`, each from [1] with its edges repeated
// around it; the last two rows worked stay (an output row takes one or two
// neighbouring chroma rows, so at most two are in use).
struct fixed_rows {
	int row[2] = {-1, -1};
	bool avx2 = false; // the pack may take thirty-two pixels at a time
};

ROW_STEP const int16_t *fixed_parts_of(picture_converter *conv, const picture_samples &s,
				       const pixel_matrix &k, int row, fixed_rows *kept)
{
	size_t stride = working_length(conv->width);
	int slot = row & 1;
	int16_t *parts = conv->fixed.data() + size_t(slot) * 3 * stride;
	if (kept->row[slot] == row)
		return parts;
	float *u = working(conv, row_u), *v = working(conv, row_v);
	load_row(s.comp[1], row, s.chroma_width, u);
	load_row(s.comp[2], row, s.chroma_width, v);
	for (int c = 0; c < 3; c++)
		fixed_part(u, v, k.m[c], s.chroma_width, parts + size_t(c) * stride);
	kept->row[slot] = row;
	return parts;
}

// One pixel's channel: the part a quarter of the way from the centre sample
// towards its neighbour, plus luma, in codes 0..255.
ROW_STEP uint32_t fixed_code(int centre, int side, int luma)
{
	int part = centre + ((side - centre) >> 2);
	return uint32_t(std::clamp((part + luma) >> fraction_bits, 0, 255));
}

// Pairs of pixels one at a time (the row's end), exactly as sixteen at a
// time do.
template <bool blend>
ROW_STEP void pack_fixed_pairs(const uint8_t *luma, const uint8_t *alpha, const int16_t *first,
			       const int16_t *second, size_t stride, int ky, int from, int pairs,
			       uint32_t *out)
{
	for (int i = from; i < pairs; i++) {
		uint32_t pixel[2] = {0, 0};
		for (int c = 0; c < 3; c++) {
			const int16_t *p = first + size_t(c) * stride + i;
			const int16_t *q = second + size_t(c) * stride + i;
			int left = blend ? (p[0] + q[0]) >> 1 : p[0];
			int centre = blend ? (p[1] + q[1]) >> 1 : p[1];
			int right = blend ? (p[2] + q[2]) >> 1 : p[2];
			int shift = 16 - 8 * c; // red, green, blue
			pixel[0] |= fixed_code(centre, left, (luma[2 * i] * 128 * ky) >> 16)
				    << shift;
			pixel[1] |= fixed_code(centre, right, (luma[2 * i + 1] * 128 * ky) >> 16)
				    << shift;
		}
		out[2 * i] = pixel[0] | (uint32_t(alpha ? alpha[2 * i] : 255) << 24);
		out[2 * i + 1] = pixel[1] | (uint32_t(alpha ? alpha[2 * i + 1] : 255) << 24);
	}
}

#ifdef __SSE2__
template <bool blend> ROW_STEP __m128i load_part(const int16_t *p, const int16_t *q)
{
	__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	if (!blend)
		return a;
	__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
	return _mm_srai_epi16(_mm_add_epi16(a, b), 1);
}

// Sixteen pixels of one colour: the pair over each of 8 chroma samples
// (p[1..8], their neighbours beside) plus luma, in codes.
template <bool blend>
ROW_STEP __m128i colour_codes(const int16_t *p, const int16_t *q, __m128i luma_low,
			      __m128i luma_high)
{
	__m128i left = load_part<blend>(p, q);
	__m128i centre = load_part<blend>(p + 1, q + 1);
	__m128i right = load_part<blend>(p + 2, q + 2);
	__m128i even = _mm_add_epi16(centre, _mm_srai_epi16(_mm_sub_epi16(left, centre), 2));
	__m128i odd = _mm_add_epi16(centre, _mm_srai_epi16(_mm_sub_epi16(right, centre), 2));
	__m128i low = _mm_adds_epi16(_mm_unpacklo_epi16(even, odd), luma_low);
	__m128i high = _mm_adds_epi16(_mm_unpackhi_epi16(even, odd), luma_high);
	return _mm_packus_epi16(_mm_srai_epi16(low, fraction_bits),
				_mm_srai_epi16(high, fraction_bits));
}

// Sixteen BGRA pixels, the packing clamping each channel to 0..255; returns
// the pairs done.
template <bool blend>
ROW_STEP int pack_sixteens(const uint8_t *luma, const uint8_t *alpha, const int16_t *first,
			   const int16_t *second, size_t stride, int ky, int pairs, uint8_t *out)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i weight = _mm_set1_epi16(int16_t(ky));
	const __m128i opaque = _mm_set1_epi8(-1);
	int i = 0;
	for (; i + 8 <= pairs; i += 8) {
		__m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(luma + 2 * i));
		__m128i low =
		    _mm_mulhi_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(y, zero), 7), weight);
		__m128i high =
		    _mm_mulhi_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(y, zero), 7), weight);
		__m128i c[3];
		for (int k = 0; k < 3; k++)
			c[k] = colour_codes<blend>(first + size_t(k) * stride + i,
						   second + size_t(k) * stride + i, low, high);
		__m128i a = alpha
				? _mm_loadu_si128(reinterpret_cast<const __m128i *>(alpha + 2 * i))
				: opaque;
		__m128i bg_low = _mm_unpacklo_epi8(c[2], c[1]),
			bg_high = _mm_unpackhi_epi8(c[2], c[1]);
		__m128i ra_low = _mm_unpacklo_epi8(c[0], a), ra_high = _mm_unpackhi_epi8(c[0], a);
		auto *o = reinterpret_cast<__m128i *>(out + size_t(i) * 8);
		_mm_storeu_si128(o, _mm_unpacklo_epi16(bg_low, ra_low));
		_mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_low, ra_low));
		_mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_high, ra_high));
		_mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_high, ra_high));
	}
	return i;
}

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target)
#define AVX2_PAIRS 1
// The same thirty-two pixels at a time. AVX2 works each half of a register
// apart: the first half holds pixels 0 to 15 (chroma samples 0 to 7), the
// second 16 to 31, so only the stores put the halves in order.
template <bool blend>
[[gnu::always_inline]] __attribute__((target("avx2"))) static inline __m256i
load_part_avx2(const int16_t *p, const int16_t *q)
{
	__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	if (!blend)
		return a;
	__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
	return _mm256_srai_epi16(_mm256_add_epi16(a, b), 1);
}

template <bool blend>
[[gnu::always_inline]] __attribute__((target("avx2"))) static inline __m256i
colour_codes_avx2(const int16_t *p, const int16_t *q, __m256i luma_low, __m256i luma_high)
{
	__m256i left = load_part_avx2<blend>(p, q);
	__m256i centre = load_part_avx2<blend>(p + 1, q + 1);
	__m256i right = load_part_avx2<blend>(p + 2, q + 2);
	__m256i even =
	    _mm256_add_epi16(centre, _mm256_srai_epi16(_mm256_sub_epi16(left, centre), 2));
	__m256i odd =
	    _mm256_add_epi16(centre, _mm256_srai_epi16(_mm256_sub_epi16(right, centre), 2));
	__m256i low = _mm256_adds_epi16(_mm256_unpacklo_epi16(even, odd), luma_low);
	__m256i high = _mm256_adds_epi16(_mm256_unpackhi_epi16(even, odd), luma_high);
	return _mm256_packus_epi16(_mm256_srai_epi16(low, fraction_bits),
				   _mm256_srai_epi16(high, fraction_bits));
}

template <bool blend>
__attribute__((target("avx2"))) static int
pack_thirty_twos(const uint8_t *luma, const uint8_t *alpha, const int16_t *first,
		 const int16_t *second, size_t stride, int ky, int pairs, uint8_t *out)
{
	const __m256i zero = _mm256_setzero_si256();
	const __m256i weight = _mm256_set1_epi16(int16_t(ky));
	const __m256i opaque = _mm256_set1_epi8(-1);
	int i = 0;
	for (; i + 16 <= pairs; i += 16) {
		__m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(luma + 2 * i));
		__m256i low =
		    _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(y, zero), 7), weight);
		__m256i high =
		    _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(y, zero), 7), weight);
		__m256i c[3];
		for (int k = 0; k < 3; k++)
			c[k] = colour_codes_avx2<blend>(first + size_t(k) * stride + i,
							second + size_t(k) * stride + i, low, high);
		__m256i a =
		    alpha ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(alpha + 2 * i))
			  : opaque;
		__m256i bg_low = _mm256_unpacklo_epi8(c[2], c[1]);
		__m256i bg_high = _mm256_unpackhi_epi8(c[2], c[1]);
		__m256i ra_low = _mm256_unpacklo_epi8(c[0], a);
		__m256i ra_high = _mm256_unpackhi_epi8(c[0], a);
		__m256i p0 = _mm256_unpacklo_epi16(bg_low, ra_low);   // 0-3, 16-19
		__m256i p1 = _mm256_unpackhi_epi16(bg_low, ra_low);   // 4-7, 20-23
		__m256i p2 = _mm256_unpacklo_epi16(bg_high, ra_high); // 8-11, 24-27
		__m256i p3 = _mm256_unpackhi_epi16(bg_high, ra_high); // 12-15, 28-31
		auto *o = reinterpret_cast<__m256i *>(out + size_t(i) * 8);
		_mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
		_mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
		_mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
		_mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
	}
	return i;
}
#endif
#endif
#endif

template <bool blend>
ROW_STEP void pack_fixed_row(const uint8_t *luma, const uint8_t *alpha, const int16_t *first,
			     const int16_t *second, size_t stride, int ky, int pairs, uint32_t *out,
			     bool avx2)
{
	int done = 0;
	auto *bytes = reinterpret_cast<uint8_t *>(out);
#ifdef AVX2_PAIRS
	if (avx2)
		done =
		    pack_thirty_twos<blend>(luma, alpha, first, second, stride, ky, pairs, bytes);
#else
	(void)avx2;
#endif
#ifdef __SSE2__
	done +=
	    pack_sixteens<blend>(luma + 2 * done, alpha ? alpha + 2 * done : nullptr, first + done,
				 second + done, stride, ky, pairs - done, bytes + size_t(done) * 8);
#endif
	pack_fixed_pairs<blend>(luma, alpha, first, second, stride, ky, done, pairs, out);
}

// A row of paired pixels: from the one or two chroma rows it takes.
ROW_STEP void pack_paired(picture_converter *conv, const picture_samples &s, const pixel_matrix &k,
			  int y, fixed_rows *kept, uint32_t *out)
{
	const sample_plane &p = s.comp[0];
	const uint8_t *luma = p.data + ptrdiff_t(y) * p.linesize + p.offset;
	const sample_plane &ap = s.comp[3];
	const uint8_t *alpha = s.alpha ? ap.data + ptrdiff_t(y) * ap.linesize + ap.offset : nullptr;
	int a, b;
	chroma_rows_of(y, conv->height, s.chroma_height, &a, &b);
	const int16_t *first = fixed_parts_of(conv, s, k, a, kept);
	const int16_t *second = fixed_parts_of(conv, s, k, b, kept);
	// Luma times ky in the same fixed point: (y << 7) * (ky << 14) >> 16.
	int ky = int(std::lrint(k.m[0][0] * 16384.0f));
	size_t stride = working_length(conv->width);
	int pairs = conv->width / 2;
	if (a == b)
		pack_fixed_row<false>(luma, alpha, first, second, stride, ky, pairs, out,
				      kept->avx2);
	else
		pack_fixed_row<true>(luma, alpha, first, second, stride, ky, pairs, out,
				     kept->avx2);
}

// One row of 8-bit RGB pixels: their bytes as they are.
ROW_STEP void pack_rgb_bytes(const picture_samples &s, int y, int width, uint32_t *__restrict out)
{
	const uint8_t *c[4];
	int step[4];
	for (int i = 0; i < 4; i++) {
		const sample_plane &p = s.comp[i < 3 || s.alpha ? i : 0];
		c[i] = p.data + ptrdiff_t(y) * p.linesize + p.offset;
		step[i] = p.step;
	}
	uint32_t opaque = s.alpha ? 0 : 0xff000000u;
	for (int x = 0; x < width; x++) {
		uint32_t a = s.alpha ? uint32_t(c[3][x * step[3]]) << 24 : opaque;
		out[x] = c[2][x * step[2]] | (uint32_t(c[1][x * step[1]]) << 8) |
			 (uint32_t(c[0][x * step[0]]) << 16) | a;
	}
}

// One row of RGB or grey pixels, through the whole matrix.
ROW_STEP void pack_other(picture_converter *conv, const picture_samples &s, const pixel_matrix &k,
			 int y, uint32_t *out)
{
	int width = conv->width;
	if (s.rgb && !s.comp[0].wide) {
		pack_rgb_bytes(s, y, width, out);
		return;
	}
	const float *c[3];
	for (int i = 0; i < 3; i++) {
		if (i == 0 || s.rgb) {
			load_row(s.comp[i], y, width, working(conv, row_c0 + i));
			c[i] = working(conv, row_c0 + i);
		} else {
			c[i] = c[0]; // grey: its matrix has no chroma
		}
	}
	const float *a = working(conv, row_alpha);
	if (s.alpha)
		pack_row<true>(c[0], c[1], c[2], a, k, width, out);
	else
		pack_row<false>(c[0], c[1], c[2], a, k, width, out);
}

VECTOR_CLONES
static void convert_rows(picture_converter *conv, const picture_samples &s, const pixel_matrix &k,
			 uint8_t *dst, int linesize)
{
	bool yuv = !s.rgb && s.colours == 3;
	bool paired = paired_pixels(s, conv->width);
	fixed_rows kept;
#ifdef AVX2_PAIRS
	kept.avx2 = __builtin_cpu_supports("avx2");
#endif
	for (int y = 0; y < conv->height; y++) {
		if (s.alpha && !paired)
			load_row(s.comp[3], y, conv->width, working(conv, row_alpha));
		// Straight into the row where it is word-aligned, as the
		// module's own buffers are.
		uint8_t *row = dst + ptrdiff_t(y) * linesize;
		bool aligned = reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) == 0;
		uint32_t *out = aligned ? reinterpret_cast<uint32_t *>(row) : conv->pixels.data();
		if (paired)
			pack_paired(conv, s, k, y, &kept, out);
		else if (yuv && s.alpha)
			pack_yuv<true>(conv, s, k, y, chroma_parts(conv, s, k, y), out);
		else if (yuv)
			pack_yuv<false>(conv, s, k, y, chroma_parts(conv, s, k, y), out);
		else
			pack_other(conv, s, k, y, out);
		if (!aligned)
			memcpy(row, out, size_t(conv->width) * 4);
	}
}

// Paletted: each pixel its palette entry, which is a native-order ARGB word
// (BGRA bytes here); straight into the row where it is word-aligned.
static void convert_paletted(const AVFrame *picture, uint8_t *dst, int linesize)
{
	uint32_t palette[256];
	memcpy(palette, picture->data[1], sizeof(palette));
	for (int y = 0; y < picture->height; y++) {
		const uint8_t *src = picture->data[0] + ptrdiff_t(y) * picture->linesize[0];
		uint8_t *row = dst + ptrdiff_t(y) * linesize;
		if (reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) == 0) {
			auto *out = reinterpret_cast<uint32_t *>(row);
			for (int x = 0; x < picture->width; x++)
				out[x] = palette[src[x]];
		} else {
			for (int x = 0; x < picture->width; x++)
				memcpy(row + size_t(x) * 4, &palette[src[x]], 4);
		}
	}
}

// Per output column, the chroma samples it lies between: chroma sample i
// covers columns from i * width / chroma_width on, its centre in their
// middle (where the scaler and the effect's sampler put it). With three
// samples a row or fewer the scaler takes the nearest, and so does this.
static void set_chroma_columns(picture_converter *conv, int chroma_width)
{
	int width = conv->width;
	size_t n = size_t(width);
	conv->chroma_from.assign(n, chroma_width - 1);
	conv->chroma_next.assign(n, chroma_width - 1);
	conv->chroma_weight.assign(n, 0.0f);
	for (int x = 0; x < width; x++) {
		double pos = scaler_position(x, chroma_width, width);
		if (chroma_width <= 3 && chroma_width < width)
			pos = std::floor(pos + 0.5);
		double first = std::floor(pos);
		conv->chroma_from[size_t(x)] = std::clamp(int(first), 0, chroma_width - 1);
		conv->chroma_next[size_t(x)] = std::clamp(int(first) + 1, 0, chroma_width - 1);
		conv->chroma_weight[size_t(x)] = float(pos - first);
	}
}

static void prepare_direct(picture_converter *conv, const AVPixFmtDescriptor *desc)
{
	conv->direct = true;
	if (conv->format == AV_PIX_FMT_PAL8)
		return;
	conv->rows.assign(working_length(conv->width) * working_rows, 0.0f);
	conv->pixels.assign(size_t(conv->width), 0);
	conv->fixed.assign(6 * working_length(conv->width), 0);
	set_chroma_columns(conv, AV_CEIL_RSHIFT(conv->width, desc->log2_chroma_w));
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
		convert_rows(conv, samples, pixel_matrix_of(picture, samples), dst, linesize);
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
