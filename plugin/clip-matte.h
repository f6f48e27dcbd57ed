#pragma once

// How the effect finds a clip picture and its track matte in the textures,
// and how it reads the matte's brightness.
//
// With the matte in the clip's own file, the displayed picture is split in
// two halves (left clip and right matte, or top clip and bottom matte); a
// matte file of its own, or a clip file that is the matte alone, is read
// whole. The matte's brightness is read from
// one texture of the picture holding it: the luma plane of a plane-path
// picture (exact for the greyscale a matte is), or the luma of the RGB
// texel of a packed or scaler-converted one.

#include "clip-orientation.h"
#include "picture-planes.h"
#include "quorvel-matte-settings.h"

#include <graphics/vec4.h>

// A part of the displayed picture, in its own [0, 1] coordinates.
struct picture_rect {
	float x = 0.0f;
	float y = 0.0f;
	float width = 1.0f;
	float height = 1.0f;
};

// Where the clip lies in its file's displayed picture, and the matte in the
// picture that holds it (the clip's, or the matte file's own).
struct layout_rects {
	picture_rect clip;
	picture_rect matte;
};
layout_rects rects_of(matte_layout layout);

// Rows taking a point (u, v) of the output to the point of the coded
// picture that shows the rect's point (u, v): coded u = dot((u, v, 1),
// u_row.xyz), coded v likewise with v_row.
void rect_uv_rows(const clip_orientation &orientation, const picture_rect &rect, struct vec4 *u_row,
		  struct vec4 *v_row);

// The matte's share of the new scene at a texel of its first texture:
// saturate(dot(texel, row) + offset), inverted when asked.
struct matte_reading {
	struct vec4 row;
	float offset = 0.0f;
};

// For a picture kept as its planes (planar, NV12 or packed).
matte_reading matte_reading_of_planes(const plane_picture &picture, bool invert);
// For a picture the scaler converted to BGRA.
matte_reading matte_reading_of_bgra(bool invert);
