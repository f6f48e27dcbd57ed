// The track matte's geometry and brightness reading for the effect.

#include "clip-matte.h"

namespace {
// Luma of RGB (BT.709): a grey matte reads the same in any weights.
constexpr float luma_r = 0.2126f;
constexpr float luma_g = 0.7152f;
constexpr float luma_b = 0.0722f;

matte_reading inverted(matte_reading reading, bool invert)
{
	// 1 - saturate(x) == saturate(1 - x).
	if (invert) {
		vec4_neg(&reading.row, &reading.row);
		reading.offset = 1.0f - reading.offset;
	}
	return reading;
}
} // namespace

layout_rects rects_of(matte_layout layout)
{
	switch (layout) {
	case matte_layout::beside:
		return {{0.0f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.0f, 0.5f, 1.0f}};
	case matte_layout::below:
		return {{0.0f, 0.0f, 1.0f, 0.5f}, {0.0f, 0.5f, 1.0f, 0.5f}};
	default:
		return {};
	}
}

void rect_uv_rows(const clip_orientation &orientation, const picture_rect &rect, struct vec4 *u_row,
		  struct vec4 *v_row)
{
	// The displayed point is (x + w u, y + h v); the orientation's rows
	// take it to the coded picture.
	struct vec4 rows[2];
	orientation_uv_rows(orientation, &rows[0], &rows[1]);
	struct vec4 *out[2] = {u_row, v_row};
	for (int i = 0; i < 2; i++) {
		const struct vec4 &r = rows[i];
		vec4_set(out[i], r.x * rect.width, r.y * rect.height,
			 r.x * rect.x + r.y * rect.y + r.z, 0.0f);
	}
}

matte_reading matte_reading_of_planes(const plane_picture &picture, bool invert)
{
	const plane_format &format = picture.format;
	const colour_rows &colour = picture.colour;
	matte_reading reading;
	if (format.layout == plane_layout::packed) {
		// The texel's luma: the rows pick its red, green and blue.
		float row[4];
		for (int i = 0; i < 4; i++)
			row[i] = luma_r * colour.rows[0][i] + luma_g * colour.rows[1][i] +
				 luma_b * colour.rows[2][i];
		vec4_set(&reading.row, row[0], row[1], row[2], row[3]);
		return inverted(reading, invert);
	}
	// The luma plane: red at neutral chroma is the luma in the picture's
	// own range, read from the texel at the scale the rows want.
	double max_code = double((1 << format.bits) - 1);
	float scale = plane_sample_scale(format);
	float neutral = float(double(1 << (format.bits - 1)) / max_code);
	const float *red = colour.rows[0];
	vec4_set(&reading.row, red[0] * scale, 0.0f, 0.0f, 0.0f);
	reading.offset = red[3] + (red[1] + red[2]) * neutral;
	return inverted(reading, invert);
}

matte_reading matte_reading_of_bgra(bool invert)
{
	matte_reading reading;
	vec4_set(&reading.row, luma_r, luma_g, luma_b, 0.0f);
	return inverted(reading, invert);
}
