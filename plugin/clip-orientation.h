#pragma once

// How a clip's pictures are turned to stand upright, from its video stream's
// display matrix, as players turn them: a quarter turn swaps the picture's
// axes, a half turn or a mirror flips them.

#include <cstdint>

struct AVStream;
struct vec4;

struct clip_orientation {
	bool swap_axes = false; // a quarter turn: the displayed size is height x width
	bool flip_x = false;    // then mirror left and right
	bool flip_y = false;    // then mirror top and bottom

	bool operator==(const clip_orientation &) const = default;
};

// The orientation the stream's display matrix asks for. A turn that is not
// a multiple of 90 degrees is drawn as coded.
clip_orientation stream_orientation(const AVStream *stream);

// The point of the coded picture that a point (u, v) of the displayed one
// shows: coded u = dot((u, v, 1), u_row.xyz), coded v likewise with v_row.
void orientation_uv_rows(const clip_orientation &orientation, struct vec4 *u_row,
			 struct vec4 *v_row);
