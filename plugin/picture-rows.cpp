// The rows of a directly read picture turned into BGRA pixels (see
// picture-rows.h).

#include "picture-rows.h"

// Every x86-64 CPU has SSE2, and gcc, clang and MSVC all take its
// intrinsics; other CPUs take the plain loops.
#if defined(__SSE2__) || defined(_M_X64)
#define ROWS_SSE2 1
#include <emmintrin.h>
#endif

// CPUs with AVX2 (most x86-64 CPUs since 2013) take the fixed point 32
// pixels at a time: the same lane-wise operations at twice the width, so
// the same codes. gcc and clang build those functions alone for it and the
// CPU is asked once.
#if defined(ROWS_SSE2) && defined(__GNUC__) && !defined(ROWS_NO_AVX2)
#define ROWS_AVX2 1
#include <immintrin.h>
#define ROWS_TARGET_AVX2 __attribute__((target("avx2")))

static bool cpu_has_avx2()
{
	static const bool has = __builtin_cpu_supports("avx2");
	return has;
}
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

// Rows of working floats, each two longer than the picture's: the
// components of one output row, the chroma rows and the chroma's part of
// red, green and blue (narrow: from their second float on, for the edges
// repeated around them; and widened to the picture), a spare, and the
// codes of red, green and blue before they are rounded.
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
	row_code_red,
	row_code_green,
	row_code_blue,
	working_rows
};

static size_t working_length(int width)
{
	return size_t(width) + 2;
}

static float *working(row_workspace *w, int row)
{
	return w->rows.data() + size_t(row) * working_length(w->width);
}

// Samples of one row as floats (codes of the format's depth).
static void load_row(const sample_plane &p, int row, int count, float *out)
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

// The chroma rows output row y lies between and the weight of the second:
// down the picture as across it, each chroma row centred on the rows it
// covers and blended linearly (as the effect's sampler and FFmpeg 9.0's
// scaler blend it), held at the first and last; from three chroma rows or
// fewer the nearest.
struct chroma_pick {
	int first = 0;
	int second = 0;
	double weight = 0.0;
};

static chroma_pick chroma_rows_of(int y, int height, int chroma_height)
{
	if (chroma_height == height)
		return {y, y, 0.0};
	double pos = scaler_position(y, chroma_height, height);
	if (chroma_height <= 3)
		pos = std::floor(pos + 0.5);
	double first = std::floor(pos);
	chroma_pick pick;
	pick.first = std::clamp(int(first), 0, chroma_height - 1);
	pick.second = std::clamp(int(first) + 1, 0, chroma_height - 1);
	pick.weight = pick.first == pick.second ? 0.0 : pos - first;
	return pick;
}

// The chroma row the pick blends.
static void chroma_row(const sample_plane &p, const chroma_pick &pick, int count, float *out,
		       float *spare)
{
	load_row(p, pick.first, count, out);
	if (pick.weight == 0.0)
		return;
	load_row(p, pick.second, count, spare);
	float weight = float(pick.weight);
	for (int x = 0; x < count; x++)
		out[x] += (spare[x] - out[x]) * weight;
}

// The chroma row widened to one sample an output column, by the columns'
// table (any ratio). The row starts at chroma[1].
static void widen_row(const row_workspace *w, const float *chroma, int width, float *out)
{
	const int *from = w->chroma_from.data();
	const int *next = w->chroma_next.data();
	const float *weight = w->chroma_weight.data();
	const float *row = chroma + 1;
	for (int x = 0; x < width; x++)
		out[x] = row[from[x]] + (row[next[x]] - row[from[x]]) * weight[x];
}

// The same where each chroma sample covers exactly n columns: column j of
// the n lies (j + 0.5) / n - 0.5 samples from its sample's centre, towards
// the neighbour on that side. The row has its edge samples repeated at
// chroma[0] and chroma[count + 1].
template <int n> static void widen_exact(float *__restrict chroma, int count, float *__restrict out)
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

// The float paths' codes come with half a code added (rounding_matrix()),
// so that truncating rounds them; held to 0..255.
static uint32_t to_code(float v)
{
	return uint32_t(std::clamp(int(v), 0, 255));
}

#ifdef ROWS_SSE2
// Sixteen BGRA pixels from sixteen codes of each channel.
static void store_pixels(__m128i b, __m128i g, __m128i r, __m128i a, uint8_t *out)
{
	__m128i bg_low = _mm_unpacklo_epi8(b, g), bg_high = _mm_unpackhi_epi8(b, g);
	__m128i ra_low = _mm_unpacklo_epi8(r, a), ra_high = _mm_unpackhi_epi8(r, a);
	auto *o = reinterpret_cast<__m128i *>(out);
	_mm_storeu_si128(o, _mm_unpacklo_epi16(bg_low, ra_low));
	_mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_low, ra_low));
	_mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_high, ra_high));
	_mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_high, ra_high));
}

// Sixteen codes as to_code() takes them, the saturating packs holding them
// to 0..255.
static __m128i sixteen_codes(const float *v)
{
	__m128i q[4];
	for (int i = 0; i < 4; i++)
		q[i] = _mm_cvttps_epi32(_mm_loadu_ps(v + 4 * i));
	return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

static int pack_codes_sixteens(const float *red, const float *green, const float *blue,
			       const float *alpha, int width, uint8_t *out)
{
	const __m128i opaque = _mm_set1_epi8(-1);
	int x = 0;
	for (; x + 16 <= width; x += 16)
		store_pixels(sixteen_codes(blue + x), sixteen_codes(green + x),
			     sixteen_codes(red + x), alpha ? sixteen_codes(alpha + x) : opaque,
			     out + size_t(x) * 4);
	return x;
}
#endif

// A row of pixels from the codes of its channels (opaque where alpha is
// null).
static void pack_codes(const float *red, const float *green, const float *blue, const float *alpha,
		       int width, uint32_t *out)
{
	int x = 0;
#ifdef ROWS_SSE2
	x = pack_codes_sixteens(red, green, blue, alpha, width, reinterpret_cast<uint8_t *>(out));
#endif
	for (; x < width; x++) {
		uint32_t a = alpha ? to_code(alpha[x]) : 255;
		out[x] = to_code(blue[x]) | (to_code(green[x]) << 8) | (to_code(red[x]) << 16) |
			 (a << 24);
	}
}

// One row of pixels from its components' rows through the whole matrix.
static void pack_row(row_workspace *w, const float *__restrict c0, const float *__restrict c1,
		     const float *__restrict c2, const float *alpha, const pixel_matrix &matrix,
		     uint32_t *out)
{
	const pixel_matrix k = matrix;
	float *__restrict red = working(w, row_code_red);
	float *__restrict green = working(w, row_code_green);
	float *__restrict blue = working(w, row_code_blue);
	int width = w->width;
	for (int x = 0; x < width; x++) {
		float a0 = c0[x], a1 = c1[x], a2 = c2[x];
		red[x] = k.m[0][0] * a0 + k.m[0][1] * a1 + k.m[0][2] * a2 + k.m[0][3];
		green[x] = k.m[1][0] * a0 + k.m[1][1] * a1 + k.m[1][2] * a2 + k.m[1][3];
		blue[x] = k.m[2][0] * a0 + k.m[2][1] * a1 + k.m[2][2] * a2 + k.m[2][3];
	}
	pack_codes(red, green, blue, alpha, width, out);
}

// The chroma's part of one colour (row r of the matrix) over a chroma row:
// being linear it is widened after, and the pixels add only luma.
static void chroma_part(const float *__restrict u, const float *__restrict v, const float row[4],
			int count, float *__restrict out)
{
	const float ku = row[1], kv = row[2], offset = row[3];
	for (int x = 0; x < count; x++)
		out[x] = ku * u[x] + kv * v[x] + offset;
}

// A narrow row (from narrow + 1) widened to the picture's width.
static const float *widen(const row_workspace *w, int chroma_width, float *narrow, float *wide)
{
	int width = w->width;
	if (chroma_width == width)
		return narrow + 1;
	// Three chroma samples or fewer a row take the nearest (the table).
	if (chroma_width * 2 == width && chroma_width > 3)
		widen_exact<2>(narrow, chroma_width, wide);
	else if (chroma_width * 4 == width && chroma_width > 3)
		widen_exact<4>(narrow, chroma_width, wide);
	else
		widen_row(w, narrow, width, wide);
	return wide;
}

struct colour_parts {
	const float *red, *green, *blue;
};

// The chroma's parts of red, green and blue for output row y, widened.
static colour_parts chroma_parts(row_workspace *w, const picture_samples &s, const pixel_matrix &k,
				 int y)
{
	float *u = working(w, row_u), *v = working(w, row_v);
	float *spare = working(w, row_spare);
	int count = s.chroma_width;
	chroma_pick pick = chroma_rows_of(y, w->height, s.chroma_height);
	chroma_row(s.comp[1], pick, count, u, spare);
	chroma_row(s.comp[2], pick, count, v, spare);
	colour_parts parts;
	const float **part[3] = {&parts.red, &parts.green, &parts.blue};
	for (int c = 0; c < 3; c++) {
		float *narrow = working(w, row_red + c);
		chroma_part(u, v, k.m[c], count, narrow + 1);
		*part[c] = widen(w, count, narrow, working(w, row_wide_red + c));
	}
	return parts;
}

// The fixed point holds the chroma's parts of every pair of 8-bit samples
// where they lie within codes -500 to 500, so that luma added stays in 16
// bits, and their weights below 4; the matrices of real pictures keep the
// parts within -330 to 290 and the weights below 2.2.
static bool fixed_parts_fit(const pixel_matrix &k)
{
	for (const auto &row : k.m) {
		float low = row[3], high = row[3];
		for (int c = 1; c < 3; c++) {
			if (std::abs(row[c]) >= 3.99f)
				return false;
			low += std::min(row[c] * 255.0f, 0.0f);
			high += std::max(row[c] * 255.0f, 0.0f);
		}
		if (low < -500.0f || high > 500.0f)
			return false;
	}
	return true;
}

// Pixels pair over chroma samples that cover two columns each, of 8-bit
// luma (and alpha) as stored.
static bool paired_pixels(const picture_samples &s, const pixel_matrix &k, int width)
{
	const sample_plane &p = s.comp[0];
	const sample_plane &a = s.comp[3];
	return !s.rgb && s.colours == 3 && s.chroma_width * 2 == width && s.chroma_width > 3 &&
	       !p.wide && p.step == 1 && (!s.alpha || (!a.wide && a.step == 1)) &&
	       fixed_parts_fit(k);
}

// One colour of a row of YUV pixels: luma (codes, of any sample type) times
// its weight plus the chroma's part.
template <typename T>
static void add_luma(const T *__restrict luma, float ky, const float *__restrict part, int width,
		     float *__restrict out)
{
	for (int x = 0; x < width; x++)
		out[x] = ky * float(luma[x]) + part[x];
}

template <typename T>
static void pack_yuv_row(row_workspace *w, const T *luma, float ky, const colour_parts &parts,
			 const float *alpha, uint32_t *out)
{
	float *r = working(w, row_code_red);
	float *g = working(w, row_code_green);
	float *b = working(w, row_code_blue);
	add_luma(luma, ky, parts.red, w->width, r);
	add_luma(luma, ky, parts.green, w->width, g);
	add_luma(luma, ky, parts.blue, w->width, b);
	pack_codes(r, g, b, alpha, w->width, out);
}

// One row of YUV or grey pixels from the chroma's parts.
static void pack_yuv(row_workspace *w, const picture_samples &s, const pixel_matrix &k, int y,
		     const colour_parts &parts, const float *alpha, uint32_t *out)
{
	const sample_plane &p = s.comp[0];
	const uint8_t *line = p.data + ptrdiff_t(y) * p.linesize;
	float ky = k.m[0][0];
	// Luma as stored where it is plain samples; else read to floats.
	if (!p.wide && p.step == 1) {
		pack_yuv_row<uint8_t>(w, line + p.offset, ky, parts, alpha, out);
	} else if (p.wide && p.step == 1 && p.shift == 0 && !p.swap) {
		const auto *luma = reinterpret_cast<const uint16_t *>(line) + p.offset;
		pack_yuv_row<uint16_t>(w, luma, ky, parts, alpha, out);
	} else {
		float *luma = working(w, row_c0);
		load_row(p, y, w->width, luma);
		pack_yuv_row<float>(w, luma, ky, parts, alpha, out);
	}
}

// Paired pixels are worked in 16-bit fixed point with 5 bits of fraction
// (within a tenth of a code of the floats): the chroma's parts of red, green
// and blue per chroma row, half a code added for the rounding. A part is
// worked from the 8-bit samples with 8 more bits of fraction, its weights
// in 16 bits: one multiply-add a pair of samples.
static constexpr int fraction_bits = 5;
static constexpr int weight_bits = 8;

struct fixed_weights {
	int16_t ku = 0, kv = 0;
	int32_t offset = 0;
};

static fixed_weights fixed_weights_of(const float row[4])
{
	const float scale = float(1 << (fraction_bits + weight_bits));
	fixed_weights k;
	k.ku = int16_t(std::lrint(row[1] * scale));
	k.kv = int16_t(std::lrint(row[2] * scale));
	// Half a code, and half the part's last step so that the shift rounds.
	k.offset = int32_t(std::lrint((row[3] * 32.0f + 16.5f) * float(1 << weight_bits)));
	return k;
}

static int16_t fixed_part(const fixed_weights &k, int u, int v)
{
	return int16_t((k.ku * u + k.kv * v + k.offset) >> weight_bits);
}

// The three parts of chroma row `row`, each from [1] with its edges repeated
// around it; the last two rows worked stay (an output row blends two
// neighbouring chroma rows, so at most two are in use).
struct fixed_rows {
	int row[2] = {-1, -1};
	fixed_weights weights[3]; // red, green, blue
};

#ifdef ROWS_SSE2
// Eight samples' parts of the three colours at a time; returns the samples
// done.
static int fixed_parts_eights(const uint8_t *u, const uint8_t *v, const fixed_weights *k, int x,
			      int count, size_t stride, int16_t *out)
{
	const __m128i zero = _mm_setzero_si128();
	__m128i weights[3], offsets[3];
	for (int c = 0; c < 3; c++) {
		weights[c] = _mm_setr_epi16(k[c].ku, k[c].kv, k[c].ku, k[c].kv, k[c].ku, k[c].kv,
					    k[c].ku, k[c].kv);
		offsets[c] = _mm_set1_epi32(k[c].offset);
	}
	for (; x + 8 <= count; x += 8) {
		__m128i uv =
		    _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x)),
				      _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x)));
		__m128i pairs[2] = {_mm_unpacklo_epi8(uv, zero), _mm_unpackhi_epi8(uv, zero)};
		for (int c = 0; c < 3; c++) {
			__m128i part[2];
			for (int h = 0; h < 2; h++)
				part[h] = _mm_srai_epi32(
				    _mm_add_epi32(_mm_madd_epi16(pairs[h], weights[c]), offsets[c]),
				    weight_bits);
			_mm_storeu_si128(reinterpret_cast<__m128i *>(out + size_t(c) * stride + x),
					 _mm_packs_epi32(part[0], part[1]));
		}
	}
	return x;
}
#endif

#ifdef ROWS_AVX2
// Sixteen samples' parts at a time, as eight at a time work them.
ROWS_TARGET_AVX2 static int fixed_parts_sixteens(const uint8_t *u, const uint8_t *v,
						 const fixed_weights *k, int count, size_t stride,
						 int16_t *out)
{
	__m256i weights[3], offsets[3];
	for (int c = 0; c < 3; c++) {
		weights[c] = _mm256_set1_epi32(
		    int32_t(uint32_t(uint16_t(k[c].ku)) | (uint32_t(uint16_t(k[c].kv)) << 16)));
		offsets[c] = _mm256_set1_epi32(k[c].offset);
	}
	int x = 0;
	for (; x + 16 <= count; x += 16) {
		__m128i su = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
		__m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x));
		__m256i pairs[2] = {_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(su, sv)),
				    _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(su, sv))};
		for (int c = 0; c < 3; c++) {
			__m256i part[2];
			for (int h = 0; h < 2; h++)
				part[h] = _mm256_srai_epi32(
				    _mm256_add_epi32(_mm256_madd_epi16(pairs[h], weights[c]),
						     offsets[c]),
				    weight_bits);
			// The pack works within each half: put the samples back in order.
			__m256i packed =
			    _mm256_permute4x64_epi64(_mm256_packs_epi32(part[0], part[1]), 0xd8);
			_mm256_storeu_si256(
			    reinterpret_cast<__m256i *>(out + size_t(c) * stride + x), packed);
		}
	}
	return x;
}
#endif

static const int16_t *fixed_parts_of(row_workspace *w, const picture_samples &s, int row,
				     fixed_rows *kept)
{
	size_t stride = working_length(w->width);
	int slot = row & 1;
	int16_t *parts = w->fixed.data() + size_t(slot) * 3 * stride;
	if (kept->row[slot] == row)
		return parts;
	const sample_plane &pu = s.comp[1], &pv = s.comp[2];
	const uint8_t *u = pu.data + ptrdiff_t(row) * pu.linesize + pu.offset;
	const uint8_t *v = pv.data + ptrdiff_t(row) * pv.linesize + pv.offset;
	int count = s.chroma_width, x = 0;
#ifdef ROWS_SSE2
	if (pu.step == 1 && pv.step == 1) {
#ifdef ROWS_AVX2
		if (cpu_has_avx2())
			x = fixed_parts_sixteens(u, v, kept->weights, count, stride, parts + 1);
#endif
		x = fixed_parts_eights(u, v, kept->weights, x, count, stride, parts + 1);
	}
#endif
	for (; x < count; x++)
		for (int c = 0; c < 3; c++)
			parts[size_t(c) * stride + size_t(x) + 1] =
			    fixed_part(kept->weights[c], u[x * pu.step], v[x * pv.step]);
	for (int c = 0; c < 3; c++) {
		int16_t *part = parts + size_t(c) * stride;
		part[0] = part[1];
		part[count + 1] = part[count];
	}
	kept->row[slot] = row;
	return parts;
}

// The parts of two chroma rows blended, weight (16 bits of fraction) of the
// second: p + (q - p) * weight, rounded down, as both paths work it (the
// parts fit 16 bits, so their difference does too).
static int16_t blended_part(int p, int q, int weight)
{
	return int16_t(p + (((q - p) * weight) >> 16));
}

#ifdef ROWS_SSE2
// Eight blended parts at a time; returns the parts done. The unsigned high
// product less the weight where the difference is negative is the signed
// one; a quarter of the way (every row of an even-height 4:2:0 picture) is
// the difference shifted, the same codes at less cost.
static int blend_eights(const int16_t *p, const int16_t *q, int weight, int x, int count,
			int16_t *out)
{
	const __m128i w = _mm_set1_epi16(int16_t(uint16_t(weight)));
	bool quarter = weight == 16384 || weight == 49152;
	const int16_t *from = weight == 49152 ? q : p; // 3/4: a quarter back from q
	const int16_t *to = weight == 49152 ? p : q;
	for (; x + 8 <= count; x += 8) {
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + x));
		__m128i d =
		    _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(to + x)), a);
		__m128i part = quarter ? _mm_srai_epi16(d, 2)
				       : _mm_sub_epi16(_mm_mulhi_epu16(d, w),
						       _mm_and_si128(_mm_srai_epi16(d, 15), w));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_add_epi16(a, part));
	}
	return x;
}
#endif

#ifdef ROWS_AVX2
// Sixteen blended parts at a time, as eight at a time work them.
ROWS_TARGET_AVX2 static int blend_sixteens(const int16_t *p, const int16_t *q, int weight,
					   int count, int16_t *out)
{
	const __m256i w = _mm256_set1_epi16(int16_t(uint16_t(weight)));
	bool quarter = weight == 16384 || weight == 49152;
	const int16_t *from = weight == 49152 ? q : p;
	const int16_t *to = weight == 49152 ? p : q;
	int x = 0;
	for (; x + 16 <= count; x += 16) {
		__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + x));
		__m256i d = _mm256_sub_epi16(
		    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(to + x)), a);
		__m256i part =
		    quarter ? _mm256_srai_epi16(d, 2)
			    : _mm256_sub_epi16(_mm256_mulhi_epu16(d, w),
					       _mm256_and_si256(_mm256_srai_epi16(d, 15), w));
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x),
				    _mm256_add_epi16(a, part));
	}
	return x;
}
#endif

// The three parts of the blend of two chroma rows, count + 2 each (edges
// included), stride apart, into out.
static void blend_parts(const int16_t *first, const int16_t *second, int weight, int count,
			size_t stride, int16_t *out)
{
	for (int c = 0; c < 3; c++) {
		size_t at = size_t(c) * stride;
		int x = 0;
#ifdef ROWS_AVX2
		if (cpu_has_avx2())
			x = blend_sixteens(first + at, second + at, weight, count + 2, out + at);
#endif
#ifdef ROWS_SSE2
		x = blend_eights(first + at, second + at, weight, x, count + 2, out + at);
#endif
		for (; x < count + 2; x++)
			out[at + size_t(x)] =
			    blended_part(first[at + size_t(x)], second[at + size_t(x)], weight);
	}
}

// One pixel's channel: the part a quarter of the way from the centre sample
// towards its neighbour, plus luma, in codes 0..255.
static uint32_t fixed_code(int centre, int side, int luma)
{
	int part = centre + ((side - centre) >> 2);
	return uint32_t(std::clamp((part + luma) >> fraction_bits, 0, 255));
}

// Pairs of pixels one at a time (the row's end), exactly as sixteen at a
// time do.
static void pack_fixed_pairs(const uint8_t *luma, const uint8_t *alpha, const int16_t *parts,
			     size_t stride, int ky, int from, int pairs, uint32_t *out)
{
	for (int i = from; i < pairs; i++) {
		uint32_t pixel[2] = {0, 0};
		for (int c = 0; c < 3; c++) {
			const int16_t *p = parts + size_t(c) * stride + i;
			int left = p[0], centre = p[1], right = p[2];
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

#ifdef ROWS_SSE2
static __m128i load_part(const int16_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Sixteen pixels of one colour: the pair over each of 8 chroma samples
// (p[1..8], their neighbours beside) plus luma, in codes.
static __m128i colour_codes(const int16_t *p, __m128i luma_low, __m128i luma_high)
{
	__m128i left = load_part(p);
	__m128i centre = load_part(p + 1);
	__m128i right = load_part(p + 2);
	__m128i even = _mm_add_epi16(centre, _mm_srai_epi16(_mm_sub_epi16(left, centre), 2));
	__m128i odd = _mm_add_epi16(centre, _mm_srai_epi16(_mm_sub_epi16(right, centre), 2));
	__m128i low = _mm_adds_epi16(_mm_unpacklo_epi16(even, odd), luma_low);
	__m128i high = _mm_adds_epi16(_mm_unpackhi_epi16(even, odd), luma_high);
	return _mm_packus_epi16(_mm_srai_epi16(low, fraction_bits),
				_mm_srai_epi16(high, fraction_bits));
}

// Sixteen BGRA pixels, the packing clamping each channel to 0..255; returns
// the pairs done.
static int pack_sixteens(const uint8_t *luma, const uint8_t *alpha, const int16_t *parts,
			 size_t stride, int ky, int i, int pairs, uint8_t *out)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i weight = _mm_set1_epi16(int16_t(ky));
	const __m128i opaque = _mm_set1_epi8(-1);
	for (; i + 8 <= pairs; i += 8) {
		__m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(luma + 2 * i));
		__m128i low =
		    _mm_mulhi_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(y, zero), 7), weight);
		__m128i high =
		    _mm_mulhi_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(y, zero), 7), weight);
		__m128i c[3];
		for (int k = 0; k < 3; k++)
			c[k] = colour_codes(parts + size_t(k) * stride + i, low, high);
		__m128i a = alpha
				? _mm_loadu_si128(reinterpret_cast<const __m128i *>(alpha + 2 * i))
				: opaque;
		store_pixels(c[2], c[1], c[0], a, out + size_t(i) * 8);
	}
	return i;
}
#endif

#ifdef ROWS_AVX2
// The 256-bit unpacks and packs work within each 128-bit half: the half
// below holds pixels 0-15 of the 32 and the one above 16-31, as sixteen
// at a time hold them.
ROWS_TARGET_AVX2 static __m256i load_part_32(const int16_t *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Thirty-two pixels of one colour, as colour_codes() works sixteen.
ROWS_TARGET_AVX2 static __m256i colour_codes_32(const int16_t *p, __m256i luma_low,
						__m256i luma_high)
{
	__m256i left = load_part_32(p);
	__m256i centre = load_part_32(p + 1);
	__m256i right = load_part_32(p + 2);
	__m256i even =
	    _mm256_add_epi16(centre, _mm256_srai_epi16(_mm256_sub_epi16(left, centre), 2));
	__m256i odd =
	    _mm256_add_epi16(centre, _mm256_srai_epi16(_mm256_sub_epi16(right, centre), 2));
	__m256i low = _mm256_adds_epi16(_mm256_unpacklo_epi16(even, odd), luma_low);
	__m256i high = _mm256_adds_epi16(_mm256_unpackhi_epi16(even, odd), luma_high);
	return _mm256_packus_epi16(_mm256_srai_epi16(low, fraction_bits),
				   _mm256_srai_epi16(high, fraction_bits));
}

// Thirty-two BGRA pixels from 32 codes of each channel in order.
ROWS_TARGET_AVX2 static void store_pixels_32(__m256i b, __m256i g, __m256i r, __m256i a,
					     uint8_t *out)
{
	__m256i bg_low = _mm256_unpacklo_epi8(b, g), bg_high = _mm256_unpackhi_epi8(b, g);
	__m256i ra_low = _mm256_unpacklo_epi8(r, a), ra_high = _mm256_unpackhi_epi8(r, a);
	// Pixels 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31.
	__m256i q0 = _mm256_unpacklo_epi16(bg_low, ra_low);
	__m256i q1 = _mm256_unpackhi_epi16(bg_low, ra_low);
	__m256i q2 = _mm256_unpacklo_epi16(bg_high, ra_high);
	__m256i q3 = _mm256_unpackhi_epi16(bg_high, ra_high);
	auto *o = reinterpret_cast<__m256i *>(out);
	_mm256_storeu_si256(o, _mm256_permute2x128_si256(q0, q1, 0x20));
	_mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
	_mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
	_mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
}

// Thirty-two pixels at a time, as sixteen at a time work them; returns the
// pairs done.
ROWS_TARGET_AVX2 static int pack_thirty_twos(const uint8_t *luma, const uint8_t *alpha,
					     const int16_t *parts, size_t stride, int ky, int pairs,
					     uint8_t *out)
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
			c[k] = colour_codes_32(parts + size_t(k) * stride + i, low, high);
		__m256i a =
		    alpha ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(alpha + 2 * i))
			  : opaque;
		store_pixels_32(c[2], c[1], c[0], a, out + size_t(i) * 8);
	}
	return i;
}
#endif

static void pack_fixed_row(const uint8_t *luma, const uint8_t *alpha, const int16_t *parts,
			   size_t stride, int ky, int pairs, uint32_t *out)
{
	int done = 0;
	auto *bytes = reinterpret_cast<uint8_t *>(out);
#ifdef ROWS_AVX2
	if (cpu_has_avx2())
		done = pack_thirty_twos(luma, alpha, parts, stride, ky, pairs, bytes);
#endif
#ifdef ROWS_SSE2
	done = pack_sixteens(luma, alpha, parts, stride, ky, done, pairs, bytes);
#endif
	(void)bytes;
	pack_fixed_pairs(luma, alpha, parts, stride, ky, done, pairs, out);
}

// A row of paired pixels: from the chroma row it takes or the blend of the
// two it lies between.
static void pack_paired(row_workspace *w, const picture_samples &s, const pixel_matrix &k, int y,
			fixed_rows *kept, uint32_t *out)
{
	const sample_plane &p = s.comp[0];
	const uint8_t *luma = p.data + ptrdiff_t(y) * p.linesize + p.offset;
	const sample_plane &ap = s.comp[3];
	const uint8_t *alpha = s.alpha ? ap.data + ptrdiff_t(y) * ap.linesize + ap.offset : nullptr;
	chroma_pick pick = chroma_rows_of(y, w->height, s.chroma_height);
	size_t stride = working_length(w->width);
	const int16_t *parts = fixed_parts_of(w, s, pick.first, kept);
	int weight = std::min(int(std::lrint(pick.weight * 65536.0)), 65535);
	if (weight > 0) {
		int16_t *blend = w->fixed.data() + 6 * stride; // after the two rows kept
		blend_parts(parts, fixed_parts_of(w, s, pick.second, kept), weight, s.chroma_width,
			    stride, blend);
		parts = blend;
	}
	// Luma times ky in the same fixed point: (y << 7) * (ky << 14) >> 16.
	int ky = int(std::lrint(k.m[0][0] * 16384.0f));
	pack_fixed_row(luma, alpha, parts, stride, ky, w->width / 2, out);
}

// One row of 8-bit RGB pixels: their bytes as they are.
static void pack_rgb_bytes(const picture_samples &s, int y, int width, uint32_t *__restrict out)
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

// One row of RGB pixels, through the whole matrix.
static void pack_rgb(row_workspace *w, const picture_samples &s, const pixel_matrix &k, int y,
		     const float *alpha, uint32_t *out)
{
	int width = w->width;
	if (!s.comp[0].wide) {
		pack_rgb_bytes(s, y, width, out);
		return;
	}
	for (int i = 0; i < 3; i++)
		load_row(s.comp[i], y, width, working(w, row_c0 + i));
	pack_row(w, working(w, row_c0), working(w, row_c1), working(w, row_c2), alpha, k, out);
}

// Row y's alpha in codes, half a code added as to_code() takes them.
static const float *alpha_codes(row_workspace *w, const picture_samples &s, const pixel_matrix &k,
				int y)
{
	float *alpha = working(w, row_alpha);
	int width = w->width;
	load_row(s.comp[3], y, width, alpha);
	for (int x = 0; x < width; x++)
		alpha[x] = alpha[x] * k.alpha_scale + 0.5f;
	return alpha;
}

// The matrix of the float paths: half a code added to each colour, which
// to_code() then truncates.
static pixel_matrix rounding_matrix(const pixel_matrix &k)
{
	pixel_matrix rounded = k;
	for (auto &row : rounded.m)
		row[3] += 0.5f;
	return rounded;
}

// Grey's parts of red, green and blue: its matrix has no chroma, so they
// are the same in every column of every row.
static colour_parts flat_parts(row_workspace *w, const pixel_matrix &k)
{
	float *rows[3];
	for (int c = 0; c < 3; c++) {
		rows[c] = working(w, row_wide_red + c);
		std::fill_n(rows[c], w->width, k.m[c][3]);
	}
	return {rows[0], rows[1], rows[2]};
}

// 8-bit grey without alpha: a pixel per code, looked up in a table worked
// through the matrix as the float path works it.
static void grey_table(const pixel_matrix &rounded, uint32_t *table)
{
	for (int code = 0; code < 256; code++) {
		uint32_t pixel = 0xff000000u;
		for (int c = 0; c < 3; c++) {
			float v = rounded.m[c][0] * float(code) + rounded.m[c][3];
			pixel |= to_code(v) << (16 - 8 * c);
		}
		table[code] = pixel;
	}
}

void look_up_row(const uint32_t *table, const uint8_t *src, int step, int width, uint32_t *out)
{
	for (int x = 0; x < width; x++)
		out[x] = table[src[ptrdiff_t(x) * step]];
}

// What every row of one picture is worked with.
struct row_plan {
	const pixel_matrix *exact; // the fixed point's
	pixel_matrix rounded;      // the float paths'
	bool paired = false;
	bool looked_up = false;
	colour_parts flat = {};
	fixed_rows kept;
	uint32_t table[256];
};

static void plan_rows(row_workspace *w, const picture_samples &s, const pixel_matrix &k,
		      row_plan *plan)
{
	plan->exact = &k;
	plan->rounded = rounding_matrix(k);
	plan->paired = paired_pixels(s, k, w->width);
	bool grey = !s.rgb && s.colours == 1;
	plan->looked_up = grey && !s.comp[0].wide && !s.alpha;
	if (plan->looked_up)
		grey_table(plan->rounded, plan->table);
	else if (grey)
		plan->flat = flat_parts(w, plan->rounded);
	for (int c = 0; c < 3; c++)
		plan->kept.weights[c] = fixed_weights_of(k.m[c]);
}

static void pack_pixels(row_workspace *w, const picture_samples &s, row_plan *plan, int y,
			uint32_t *out)
{
	const pixel_matrix &k = plan->rounded;
	const sample_plane &p = s.comp[0];
	const float *alpha =
	    s.alpha && !plan->paired ? alpha_codes(w, s, *plan->exact, y) : nullptr;
	if (plan->paired)
		pack_paired(w, s, *plan->exact, y, &plan->kept, out);
	else if (plan->looked_up)
		look_up_row(plan->table, p.data + ptrdiff_t(y) * p.linesize + p.offset, p.step,
			    w->width, out);
	else if (s.rgb)
		pack_rgb(w, s, k, y, alpha, out);
	else if (s.colours == 1)
		pack_yuv(w, s, k, y, plan->flat, alpha, out);
	else
		pack_yuv(w, s, k, y, chroma_parts(w, s, k, y), alpha, out);
}

void convert_rows(row_workspace *w, const picture_samples &s, const pixel_matrix &k, uint8_t *dst,
		  int linesize)
{
	row_plan plan;
	plan_rows(w, s, k, &plan);
	for (int y = 0; y < w->height; y++) {
		// Straight into the row where it is word-aligned, as the
		// module's own buffers are.
		uint8_t *row = dst + ptrdiff_t(y) * linesize;
		bool aligned = reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) == 0;
		uint32_t *out = aligned ? reinterpret_cast<uint32_t *>(row) : w->pixels.data();
		pack_pixels(w, s, &plan, y, out);
		if (!aligned)
			memcpy(row, out, size_t(w->width) * 4);
	}
}

// Per output column, the chroma samples it lies between: chroma sample i
// covers columns from i * width / chroma_width on, its centre in their
// middle (where the scaler and the effect's sampler put it). With three
// samples a row or fewer the scaler takes the nearest, and so does this.
static void set_chroma_columns(row_workspace *w, int chroma_width)
{
	int width = w->width;
	size_t n = size_t(width);
	w->chroma_from.assign(n, chroma_width - 1);
	w->chroma_next.assign(n, chroma_width - 1);
	w->chroma_weight.assign(n, 0.0f);
	for (int x = 0; x < width; x++) {
		double pos = scaler_position(x, chroma_width, width);
		if (chroma_width <= 3 && chroma_width < width)
			pos = std::floor(pos + 0.5);
		double first = std::floor(pos);
		w->chroma_from[size_t(x)] = std::clamp(int(first), 0, chroma_width - 1);
		w->chroma_next[size_t(x)] = std::clamp(int(first) + 1, 0, chroma_width - 1);
		w->chroma_weight[size_t(x)] = float(pos - first);
	}
}

void prepare_row_workspace(row_workspace *w, int width, int height, int chroma_width)
{
	w->width = width;
	w->height = height;
	w->rows.assign(working_length(width) * working_rows, 0.0f);
	w->pixels.assign(size_t(width), 0);
	w->fixed.assign(9 * working_length(width), 0); // two rows kept and a blend
	set_chroma_columns(w, chroma_width);
}
