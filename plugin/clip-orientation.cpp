// Orientation from a display matrix (see clip-orientation.h).

#include "clip-orientation.h"

#include <graphics/vec4.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>

// Clockwise degrees in [0, 360), as players read the matrix.
static double clockwise_degrees(const int32_t *matrix)
{
	double theta = -std::round(av_display_rotation_get(matrix));
	theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
	return theta;
}

static bool near(double a, double b)
{
	return std::fabs(a - b) < 1.0;
}

// From a display matrix (nine 16.16 / 2.30 fixed-point values); upright for
// none.
static clip_orientation orientation_from_matrix(const int32_t *matrix)
{
	clip_orientation o;
	if (!matrix)
		return o;
	double theta = clockwise_degrees(matrix);
	if (near(theta, 90)) {
		// A quarter turn clockwise, or a transpose when mirrored.
		o.swap_axes = true;
		o.flip_y = matrix[3] <= 0;
	} else if (near(theta, 180)) {
		o.flip_x = matrix[0] < 0;
		o.flip_y = matrix[4] < 0;
	} else if (near(theta, 270)) {
		// A quarter turn anticlockwise, or the other transpose when
		// mirrored.
		o.swap_axes = true;
		o.flip_x = true;
		o.flip_y = matrix[3] < 0;
	} else if (near(theta, 0)) {
		o.flip_y = matrix[4] < 0;
	}
	return o;
}

clip_orientation stream_orientation(const AVStream *stream)
{
	const int32_t *matrix = nullptr;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
	const AVPacketSideData *side = av_packet_side_data_get(stream->codecpar->coded_side_data,
							       stream->codecpar->nb_coded_side_data,
							       AV_PKT_DATA_DISPLAYMATRIX);
	if (side && side->size >= 9 * sizeof(int32_t))
		matrix = reinterpret_cast<const int32_t *>(side->data);
#else
	size_t size = 0;
	const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
	if (data && size >= 9 * sizeof(int32_t))
		matrix = reinterpret_cast<const int32_t *>(data);
#endif
	return orientation_from_matrix(matrix);
}

void orientation_uv_rows(const clip_orientation &o, struct vec4 *u_row, struct vec4 *v_row)
{
	// Coded (x, y) = (flip_x ? 1 - a : a, flip_y ? 1 - b : b), where (a, b)
	// is (u, v), or (v, u) with the axes swapped.
	float sx = o.flip_x ? -1.0f : 1.0f;
	float sy = o.flip_y ? -1.0f : 1.0f;
	float ox = o.flip_x ? 1.0f : 0.0f;
	float oy = o.flip_y ? 1.0f : 0.0f;
	if (o.swap_axes) {
		vec4_set(u_row, 0.0f, sx, ox, 0.0f);
		vec4_set(v_row, sy, 0.0f, oy, 0.0f);
	} else {
		vec4_set(u_row, sx, 0.0f, ox, 0.0f);
		vec4_set(v_row, 0.0f, sy, oy, 0.0f);
	}
}
