#pragma once

// The rows of a directly read picture turned into BGRA pixels: each row's
// samples read as stored, chroma blended between the samples around each
// pixel, and the picture's matrix applied. 8-bit pixels over a chroma
// sample two columns wide are worked in 16-bit fixed point; 8-bit grey is
// looked up in a table; the rest is worked in floating point in plain loops
// the compiler vectorises. Where the CPU has SSE2 (every
// x86-64 CPU) the fixed point and the rounding of the floats to codes take
// sixteen pixels at a time, and where it has AVX2 the fixed point takes 32;
// other CPUs take plain loops that give the same codes. Which pictures are
// read so, and what they are read with, picture-converter.cpp decides.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

static_assert(std::endian::native == std::endian::little,
	      "a BGRA pixel is composed as one little-endian word");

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

// What the reading of pictures of one size works in: its working rows and
// its row of pixels, and per output column the two chroma samples it blends
// and the weight of the second.
struct row_workspace {
	int width = 0;
	int height = 0;
	std::vector<float> rows;
	std::vector<uint32_t> pixels;
	std::vector<int16_t> fixed; // the chroma's parts in fixed point
	std::vector<int> chroma_from;
	std::vector<int> chroma_next;
	std::vector<float> chroma_weight;
};

// Sets the workspace up for width x height pictures of chroma_width chroma
// samples a row.
void prepare_row_workspace(row_workspace *w, int width, int height, int chroma_width);

// One row of pixels looked up in a table of 256 by the row's 8-bit samples,
// step samples apart.
void look_up_row(const uint32_t *table, const uint8_t *src, int step, int width, uint32_t *out);

// Converts every row of the picture s describes into dst (linesize bytes
// from one row to the next), colours past white or black held at the
// channel's end.
void convert_rows(row_workspace *w, const picture_samples &s, const pixel_matrix &k, uint8_t *dst,
		  int linesize);
