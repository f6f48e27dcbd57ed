#pragma once

// The contact sheet: a grid of small copies of sampled output frames, each
// with a label line beneath it, under a title line.

#include "bgra-image.h"

#include <string>
#include <vector>

struct sheet_tile {
	bgra_image thumbnail;
	std::string label;
	// Drawn with a highlight: the first frame with scene B under the clip.
	bool highlight = false;
};

struct sheet_layout {
	int columns = 4;
	int margin = 8;
	int text_scale = 2;
};

// Top-left corner of tile i's thumbnail in the sheet.
struct tile_position {
	int x = 0;
	int y = 0;
};

// Lays the tiles out (all thumbnails of the first tile's size) and draws
// them. positions, when given, receives where each thumbnail went.
bgra_image make_contact_sheet(const std::string &title, const std::vector<sheet_tile> &tiles,
			      const sheet_layout &layout, std::vector<tile_position> *positions);

// Which of count frames a sheet of at most tiles samples shows: evenly
// spaced, always the first and the last.
std::vector<size_t> sample_indices(size_t count, size_t tiles);
