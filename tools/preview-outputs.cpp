/*
 * Each added frame goes straight into the video and, on request, into a PNG file, while frames of
 * the switch also leave a small copy in memory. A frame's position in labels is the key that ties
 * its PNG name, thumbnail, sheet tile and CSV row together. open has to come first because it sets
 * the configuration and thumbnail height that add relies on. finish comes last: it picks
 * thumbnails for the sheet, writes the CSV from the tile positions and then finishes the video.
 */
#include "preview-outputs.h"
#include "contact-sheet.h"
#include "png-file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// A long clip at a high frame rate would otherwise keep a thumbnail of
// every frame; past this many only every second one is kept, and so on.
constexpr size_t max_thumbnails = 512;

struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};

std::string join(const std::string &dir, const char *name)
{
	return (std::filesystem::path(dir) / name).string();
}

std::string seconds_text(int64_t us)
{
	char text[32];
	snprintf(text, sizeof(text), "%.2f s", double(us) / 1e6);
	return text;
}

// A clip picture gives, for example, "0.53 s  #12  B"; a frame without one has a dash in place of
// the number.
std::string tile_label(const frame_label &label)
{
	std::string text = seconds_text(label.time_us);
	text += label.picture > 0 ? "  #" + std::to_string(label.picture) : std::string("  -");
	text += "  ";
	text += label.scene;
	return text;
}

} // namespace

std::string preview_outputs::sheet_path() const
{
	return join(config.dir, "contact-sheet.png");
}

std::string preview_outputs::video_path() const
{
	return join(config.dir, "switch.mp4");
}

std::string preview_outputs::csv_path() const
{
	return join(config.dir, "frames.csv");
}

std::string preview_outputs::frames_dir() const
{
	return join(config.dir, "frames");
}

bool preview_outputs::open(const outputs_config &c, std::string *error)
{
	config = c;
	// Keeps the frame's proportions: 320 wide from 1280x720 gives 180. The floor of 1 matters for
	// very wide frames, where rounding could give 0.
	thumb_height = std::max(
	    1, int(std::lround(double(config.thumb_width) * config.height / config.width)));
	return video.open(video_path(), config.width, config.height, config.fps, error,
			  config.sound_rate);
}

bool preview_outputs::add_sound(const float *left, const float *right, size_t count,
				std::string *error)
{
	return video.write_sound(left, right, count, error);
}

// Thins as it goes, so memory stays bounded however long the switch is. The 513th thumbnail
// triggers the halving: frames 0, 2, 4 and so on up to 512 of the switch stay, 257 in all, and
// with stride 2 the next one kept is 514.
void preview_outputs::keep_thumbnail(size_t frame, bgra_image thumbnail)
{
	size_t n = switch_frames++;
	if (n % stride == 0) {
		thumbnails.push_back({frame, thumbnail});
		if (thumbnails.size() > max_thumbnails) {
			// Keep every second one: what stays is every (2*stride)-th.
			std::vector<kept_thumbnail> half;
			for (size_t i = 0; i < thumbnails.size(); i += 2)
				half.push_back(std::move(thumbnails[i]));
			thumbnails = std::move(half);
			stride *= 2;
		}
	}
	newest = {frame, std::move(thumbnail)};
}

bool preview_outputs::add(const uint8_t *bgra, int stride_bytes, const frame_label &label,
			  std::string *error)
{
	size_t index = labels.size();
	labels.push_back(label);
	if (!video.write(bgra, stride_bytes, error))
		return false;

	if (config.frames) {
		bgra_image picture(config.width, config.height);
		for (int y = 0; y < config.height; y++)
			memcpy(picture.row(y), bgra + size_t(stride_bytes) * size_t(y),
			       size_t(config.width) * 4);
		char name[32];
		snprintf(name, sizeof(name), "frame-%04zu.png", index);
		// Speed over size: a switch has a few hundred of these.
		if (!write_png((std::filesystem::path(frames_dir()) / name).string(), picture, 1,
			       error))
			return false;
	}

	if (label.in_switch) {
		bgra_image thumbnail = scale_bgra(bgra, config.width, config.height, stride_bytes,
						  config.thumb_width, thumb_height);
		if (thumbnail.empty()) {
			*error = "cannot scale a frame for the contact sheet";
			return false;
		}
		keep_thumbnail(index, std::move(thumbnail));
	}
	return true;
}

bool preview_outputs::finish(const std::string &title, std::string *error)
{
	// Thinning may have skipped the switch's last frame; adding it here makes it available as the
	// sheet's last tile.
	if (!newest.thumbnail.empty() &&
	    (thumbnails.empty() || thumbnails.back().frame != newest.frame))
		thumbnails.push_back(std::move(newest));

	std::vector<size_t> picks = sample_indices(thumbnails.size(), config.sheet_tiles);
	std::vector<sheet_tile> tiles;
	tile_of.assign(labels.size(), -1);
	// Zero matches no scene, so the first tile is never marked as a cut.
	char previous_scene = 0;
	for (size_t pick : picks) {
		const kept_thumbnail &kept = thumbnails[pick];
		const frame_label &label = labels[kept.frame];
		// Taken before the push below, so it is the index this tile is about to get.
		tile_of[kept.frame] = int(tiles.size());
		// The tile where scene B takes over from A is the cut made visible.
		bool cut = label.scene == 'B' && previous_scene == 'A';
		previous_scene = label.scene;
		tiles.push_back({kept.thumbnail, tile_label(label), cut});
	}

	sheet_layout layout;
	layout.text_scale = config.thumb_width >= 200 ? 2 : 1;
	std::vector<tile_position> positions;
	bgra_image sheet = make_contact_sheet(title, tiles, layout, &positions);
	if (!write_png(sheet_path(), sheet, 9, error))
		return false;

	std::unique_ptr<FILE, file_closer> csv(fopen(csv_path().c_str(), "w"));
	if (!csv) {
		*error = "cannot write " + csv_path();
		return false;
	}
	fprintf(csv.get(), "frame,time_ms,picture,scene,in_switch,tile,tile_x,tile_y\n");
	for (size_t i = 0; i < labels.size(); i++) {
		const frame_label &l = labels[i];
		int tile = tile_of[i];
		int x = tile >= 0 ? positions[size_t(tile)].x : -1;
		int y = tile >= 0 ? positions[size_t(tile)].y : -1;
		fprintf(csv.get(), "%zu,%.1f,%d,%c,%d,%d,%d,%d\n", i, double(l.time_us) / 1000.0,
			l.picture, l.scene, l.in_switch ? 1 : 0, tile, x, y);
	}
	// Buffered text may reach the disk only at close, so a full disk can show up here; release
	// keeps csv from closing the file again.
	if (fclose(csv.release()) != 0) {
		*error = "cannot write " + csv_path();
		return false;
	}
	return video.finish(error);
}
