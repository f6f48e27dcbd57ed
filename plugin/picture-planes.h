#pragma once

// Decoded pictures that go to the graphics card as the decoder made them,
// for the effect to convert: which formats qualify, the textures their
// planes take, and the colour rows (matrix and range) the effect converts
// with.
//
// The plane path: planar YUV at 4:2:0, 4:2:2 and 4:4:4, with or without an
// alpha plane, 8-bit (J formats full range) and 9- to 16-bit little-endian
// (each sample a 16-bit texel); NV12 (what hardware decoding transfers);
// packed 8-bit RGB with four bytes a pixel (RGBA, BGRA, ARGB, ABGR and
// their X variants). Every other format (paletted, 4:1:1, 4:4:0, grey,
// planar RGB, 3-byte RGB, big-endian, bit-shifted like P010, ...) is
// converted to BGRA on the CPU instead (picture-converter.h).

#include "ff-owners.h"

#include <graphics/graphics.h>

#include <cstddef>
#include <cstdint>

enum class plane_layout {
	none,   // not a plane format: the scaler converts it
	planar, // Y, U, V (and A) each in a plane of its own
	nv12,   // Y, then U and V interleaved in one plane
	packed, // R, G, B (and A) bytes interleaved in one plane
};

struct plane_format {
	plane_layout layout = plane_layout::none;
	int bits = 8;       // per sample; above 8 each sample takes 16 bits
	int chroma_x = 0;   // log2 of the horizontal chroma subsampling
	int chroma_y = 0;   // log2 of the vertical chroma subsampling
	bool alpha = false; // an alpha plane (planar) or byte (packed)
	bool jpeg = false;  // a J format: full range unless the picture says otherwise
	int planes = 0;     // textures: 1 (packed), 2 (NV12), 3 or 4
	// Packed only: the byte of a pixel holding red, green, blue and alpha.
	int byte_of[4] = {0, 1, 2, 3};
};

plane_format plane_format_of(int av_format);

// The texture that plane i of a width x height picture of the format takes.
struct plane_texture {
	uint32_t width = 0; // in texels (an NV12 chroma texel holds U and V)
	uint32_t height = 0;
	gs_color_format format = GS_UNKNOWN;
	size_t row_bytes = 0; // bytes of one row of texels
};
plane_texture plane_texture_of(const plane_format &format, int width, int height, int plane);

// What a sampled texel times gives its code over the format's maximum code:
// a 16-bit texel reads code / 65535, an 8-bit one code / 255 already.
float plane_sample_scale(const plane_format &format);

// Bytes that one picture's planes upload: the planes' rows, unpadded.
size_t plane_upload_bytes(const plane_format &format, int width, int height);

// Turn sampled texels into red, green and blue. Planar and NV12: r =
// dot(rows[0], (y, u, v, 1)) with y, u and v normalised to [0, 1] of the
// sample's own maximum code; likewise g and b. Packed: r = dot(rows[0],
// texel) picks the texel's red byte, likewise g, b, and alpha with the
// alpha row.
struct colour_rows {
	float rows[3][4] = {};
	float alpha[4] = {};
};

// The colour rows for a picture of the format: its matrix and range, or the
// same guess as the scaler path where the picture leaves them unspecified
// (BT.709 for HD sizes and BT.601 below; limited range but for J formats).
colour_rows picture_colour_rows(const AVFrame *picture, const plane_format &format);

// A decoded picture kept for the plane path: a new reference to the
// decoder's own buffers (no copy), its format and its colour rows.
struct plane_picture {
	ff_frame_ptr frame; // allocated once, referenced anew per picture
	plane_format format;
	colour_rows colour;
};

// The plane format the picture uploads as, or plane_layout::none when it
// takes the scaler path (its format, its size past what a texture holds,
// or rows stored bottom-up).
plane_format plane_format_for(const AVFrame *picture);

// References the picture into out. False (logged) when FFmpeg cannot.
bool keep_plane_picture(const AVFrame *picture, const plane_format &format, plane_picture *out);

// Lets go of the decoder's buffers; the frame itself stays for reuse.
void drop_plane_picture(plane_picture *picture);

// A second reference to a kept picture's buffers (read by both, written by
// neither) into out, with its format and colour rows. False (logged) when
// FFmpeg cannot.
bool share_plane_picture(const plane_picture &from, plane_picture *out);
