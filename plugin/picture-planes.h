#pragma once

// Decoded YUV pictures kept as their planes, for the effect to convert on the
// graphics card: which formats qualify, the copy of their planes into
// buffers of our own, and the colour rows (matrix and range) the effect
// converts with.
//
// Planar 8-bit 4:2:0, 4:2:2 and 4:4:4 (with or without alpha, J formats as
// full range), NV12, and their 9- to 16-bit little-endian variants qualify;
// every other format (packed RGB, palettes, 4:1:1, grey, big-endian...) is
// converted to BGRA by the scaler instead (picture-converter.h).

#include "ff-owners.h"

#include <cstddef>
#include <cstdint>

enum class plane_layout {
	none,   // not a plane format: the scaler converts it
	planar, // Y, U, V (and A) each in a plane of its own
	nv12,   // Y, then U and V interleaved in one plane
};

struct plane_format {
	plane_layout layout = plane_layout::none;
	int bits = 8;     // per sample; above 8 each sample takes 16 bits
	int chroma_x = 0; // log2 of the horizontal chroma subsampling
	int chroma_y = 0; // log2 of the vertical chroma subsampling
	bool alpha = false;
	bool jpeg = false; // a J format: full range unless the picture says otherwise
	int planes = 0;    // 2 (NV12), 3 or 4
};

plane_format plane_format_of(int av_format);

// One plane's pixels, owned; rows are 64-byte aligned.
struct picture_plane {
	ff_bytes_ptr data;
	size_t capacity = 0;
	int linesize = 0;
	int width = 0; // in texels (an NV12 chroma texel holds U and V)
	int height = 0;
};

// YCbCr to RGB: r = dot(rows[0].xyz, (y, u, v)) + rows[0].w, likewise g and
// b, with y, u and v the sampled values normalised to [0, 1] of the
// sample's own maximum code.
struct colour_rows {
	float rows[3][4] = {};
};

// A picture as its planes, moved between threads whole.
struct plane_picture {
	plane_format format;
	picture_plane plane[4];
	colour_rows colour;
	int width = 0;
	int height = 0;
};

// The colour rows for a picture of the format: its matrix and range, or the
// usual guess where the picture leaves them unspecified.
colour_rows picture_colour_rows(const AVFrame *picture, const plane_format &format);

// Copies the picture's planes into out, (re)allocating a plane's buffer only
// when it is too small. False (logged) when a buffer cannot be allocated.
bool copy_picture_planes(const AVFrame *picture, const plane_format &format, plane_picture *out);

// Bytes the picture's planes take in out.
size_t plane_picture_bytes(const plane_picture &picture);
