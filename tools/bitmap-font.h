#pragma once

// A tiny 5x7 pixel font for the contact sheet's labels, so the preview
// needs no font library. Covers printable ASCII; other bytes draw as '?'.

#include "bgra-image.h"

#include <string_view>

inline constexpr int font_glyph_width = 5;
inline constexpr int font_glyph_height = 7;
// Horizontal distance from one character to the next, at scale 1.
inline constexpr int font_advance = 6;

// Width in pixels of text drawn at scale (no trailing gap).
int font_text_width(std::string_view text, int scale);

// Draws text with its top-left corner at x, y, each font pixel a
// scale x scale square of the opaque colour 0xRRGGBB; clipped to the picture.
void font_draw_text(bgra_image *image, int x, int y, std::string_view text, int scale,
		    uint32_t rgb);
