#pragma once

// How a clip's pictures are turned to stand upright, from its video stream's
// display matrix, as players turn them: a quarter turn swaps the picture's
// axes, a half turn or a mirror flips them.

#include <cstdint>

struct AVStream;
struct matrix4;

struct clip_orientation {
	bool swap_axes = false; // a quarter turn: the displayed size is height x width
	bool flip_x = false;    // then mirror left and right
	bool flip_y = false;    // then mirror top and bottom

	bool operator==(const clip_orientation &) const = default;
};

// From a display matrix (nine 16.16 / 2.30 fixed-point values); upright for
// none. A turn that is not a multiple of 90 degrees is drawn as coded.
clip_orientation orientation_from_matrix(const int32_t *matrix);

// The orientation the stream's display matrix asks for.
clip_orientation stream_orientation(const AVStream *stream);

// The matrix that takes a point (u, v) of the displayed picture to the point
// of the coded picture it shows, for the effect's row-vector mul().
void orientation_uv_matrix(const clip_orientation &orientation, struct matrix4 *out);
