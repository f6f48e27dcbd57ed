/*
 * Draws labelled thumbnails in a grid below a title and picks which frames to show. All measures
 * derive from the first tile's thumbnail, the margin and the text scale, so the sheet's size is
 * known before anything is drawn.
 */
#include "contact-sheet.h"
#include "bitmap-font.h"

#include <algorithm>

namespace {

constexpr uint32_t background = 0x1e2128;
constexpr uint32_t frame_colour = 0x4a505c;
constexpr uint32_t highlight_colour = 0xf2b233;
constexpr uint32_t text_colour = 0xf0f0f0;
constexpr uint32_t title_colour = 0xf2b233;

// The longest prefix of text that fits in width pixels at scale.
std::string fit(const std::string &text, int width, int scale)
{
	// Cuts one byte at a time from the end; text that never fits becomes empty.
	std::string out = text;
	while (!out.empty() && font_text_width(out, scale) > width)
		out.pop_back();
	return out;
}

} // namespace

std::vector<size_t> sample_indices(size_t count, size_t tiles)
{
	std::vector<size_t> picks;
	if (count == 0 || tiles == 0)
		return picks;
	if (count <= tiles || tiles == 1) {
		for (size_t i = 0; i < std::min(count, tiles); i++)
			picks.push_back(i);
		return picks;
	}
	// Spreads the picks with rounding to the nearest index: 11 frames on 4 tiles give 0, 3, 7 and
	// 10.
	for (size_t i = 0; i < tiles; i++)
		picks.push_back((i * (count - 1) + (tiles - 1) / 2) / (tiles - 1));
	return picks;
}

bgra_image make_contact_sheet(const std::string &title, const std::vector<sheet_tile> &tiles,
			      const sheet_layout &layout, std::vector<tile_position> *positions)
{
	int tw = tiles.empty() ? 160 : tiles.front().thumbnail.width;
	int th = tiles.empty() ? 90 : tiles.front().thumbnail.height;
	// At least one column, so that an empty tile list does not divide by zero below.
	int columns = std::max(1, std::min(layout.columns, int(tiles.size())));
	// Rounds up: 9 tiles in 4 columns take 3 rows.
	int rows = (int(tiles.size()) + columns - 1) / columns;
	int scale = layout.text_scale;
	int m = layout.margin;
	int text_h = font_glyph_height * scale;
	int label_h = text_h + 2 * scale + 4;
	int title_h = text_h + 2 * m;
	// Each cell: a 2-pixel frame around the thumbnail, then the label.
	int cell_w = tw + 4;
	int cell_h = th + 4 + label_h;

	int width = m + columns * (cell_w + m);
	int height = title_h + rows * (cell_h + m);
	bgra_image sheet(width, height, background);
	font_draw_text(&sheet, m, m, fit(title, width - 2 * m, scale), scale, title_colour);

	if (positions)
		positions->clear();
	for (size_t i = 0; i < tiles.size(); i++) {
		int col = int(i) % columns;
		int row = int(i) / columns;
		int x = m + col * (cell_w + m);
		int y = title_h + row * (cell_h + m);
		const sheet_tile &tile = tiles[i];
		// The frame is a filled rectangle; the thumbnail drawn over it leaves a 2-pixel border.
		fill_rect(&sheet, x, y, cell_w, th + 4,
			  tile.highlight ? highlight_colour : frame_colour);
		blit(&sheet, tile.thumbnail, x + 2, y + 2);
		font_draw_text(&sheet, x + 2, y + th + 4 + scale + 2,
			       fit(tile.label, cell_w - 2, scale), scale,
			       tile.highlight ? highlight_colour : text_colour);
		if (positions)
			positions->push_back({x + 2, y + 2});
	}
	return sheet;
}
