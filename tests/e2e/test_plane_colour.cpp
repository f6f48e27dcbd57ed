// Clip colours on both paths (the planes converted by the effect, and the
// scaler's BGRA) match what FFmpeg itself makes of the same picture: every
// matrix, range, depth, chroma subsampling and alpha, NV12, packed RGB, the
// guess for untagged clips and odd sizes to the last column; and alpha is
// straight over both scenes.

#include "clip-watch.h"
#include "upload-log.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace upload_watch;

struct colour_row {
	std::string clip;
	std::string scale;   // the scaler's options for ffmpeg's own conversion
	const char *pix_fmt; // as decoded
	int width;
	int height;
	// Odd sizes: the last chroma column and row, which cover one luma
	// column or row only, carry chroma of their own.
	bool own_edge = false;
};

std::string reference_scale(const char *matrix, const char *range)
{
	return std::string("in_color_matrix=") + matrix + ":in_range=" + range +
	       ":out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int";
}

std::vector<colour_row> colour_rows()
{
	static const char *const formats[] = {
	    "yuv420p",      "yuv422p",      "yuv444p",     "yuva420p",    "yuva422p",
	    "yuva444p",     "yuv420p10le",  "yuv422p10le", "yuv444p10le", "yuva420p10le",
	    "yuva422p10le", "yuva444p10le", "yuv420p12le", "yuv422p12le", "yuv444p12le"};
	std::vector<colour_row> rows;
	for (const char *matrix : {"bt601", "bt709", "bt2020"}) {
		for (const char *range : {"tv", "pc"}) {
			std::string tags = std::string("-") + matrix + "-" + range;
			for (const char *format : formats)
				rows.push_back({"colour-" + std::string(format) + tags + ".mkv",
						reference_scale(matrix, range), format, 96, 64});
			rows.push_back({"colour-nv12" + tags + ".mkv",
					reference_scale(matrix, range), "nv12", 96, 64});
		}
		rows.push_back({"colour-prores4444-" + std::string(matrix) + "-tv.mov",
				reference_scale(matrix, "tv"), "yuva444p12le", 96, 64});
	}
	// Untagged: BT.601 below HD sizes, BT.709 from them on; limited range.
	rows.push_back(
	    {"colour-yuv420p-guess-sd.mkv", reference_scale("bt601", "tv"), "yuv420p", 96, 64});
	rows.push_back(
	    {"colour-yuv420p-guess-hd.mkv", reference_scale("bt709", "tv"), "yuv420p", 1280, 720});
	rows.push_back({"colour-yuv420p-odd-bt709-tv.mkv", reference_scale("bt709", "tv"),
			"yuv420p", 97, 63, true});
	rows.push_back(
	    {"colour-nv12-odd-bt601-pc.mkv", reference_scale("bt601", "pc"), "nv12", 97, 63, true});
	for (const char *packed : {"rgba", "argb", "bgr0"})
		rows.push_back({"colour-" + std::string(packed) + ".nut", "", packed, 96, 64});
	return rows;
}

// Points of the output (as fractions of its size) on the last column and
// row, through the patches' centres.
std::vector<std::pair<double, double>> edge_points(const quorvel_host::captured_frame &shown)
{
	std::vector<std::pair<double, double>> points;
	double last_x = (shown.width - 0.5) / shown.width;
	double last_y = (shown.height - 0.5) / shown.height;
	for (int row = 0; row < 2; row++)
		points.push_back({last_x, (row + 0.5) / 2});
	for (int col = 0; col < 4; col++)
		points.push_back({(col + 0.5) / 4, last_y});
	return points;
}

// Points where the patches are flat: the eight centres, and (unless the
// edge has chroma of its own) the last column and row through them.
std::vector<std::pair<double, double>> flat_points(const quorvel_host::captured_frame &shown,
						   const colour_row &row)
{
	std::vector<std::pair<double, double>> points;
	for (int r = 0; r < 2; r++)
		for (int c = 0; c < 4; c++)
			points.push_back({(c + 0.5) / 4, (r + 0.5) / 2});
	if (!row.own_edge) {
		for (auto point : edge_points(shown))
			points.push_back(point);
	}
	return points;
}

// The clip picture's pixel that the output point shows (the clip fills the
// output).
const uint8_t *reference_at(const std::vector<uint8_t> &reference, int width, int height, double x,
			    double y)
{
	int px = std::min(width - 1, int(x * width));
	int py = std::min(height - 1, int(y * height));
	return &reference[(size_t(py) * size_t(width) + size_t(px)) * 4];
}

void expect_drawn_like(const quorvel_host::captured_frame &shown,
		       const std::vector<uint8_t> &reference, const colour_row &row,
		       uint32_t scene_argb)
{
	for (auto [x, y] : flat_points(shown, row)) {
		double want[3];
		composite(reference_at(reference, row.width, row.height, x, y), scene_argb, want);
		const uint8_t *got = shown.pixel(x, y);
		for (int c = 0; c < 3; c++)
			EXPECT_NEAR(got[c], want[c], 2.0)
			    << "at " << x << ", " << y << " channel "
			    << "bgr"[c] << ": drawn " << int(got[0]) << "," << int(got[1]) << ","
			    << int(got[2]) << ", ffmpeg over the scene " << want[0] << ","
			    << want[1] << "," << want[2];
	}
}

double distance(const uint8_t *drawn, const double want[3])
{
	double worst = 0;
	for (int c = 0; c < 3; c++)
		worst = std::max(worst, std::abs(drawn[c] - want[c]));
	return worst;
}

// The last column and row of an odd-sized clip show its own last chroma
// samples: nearer ffmpeg's colour there than the colour of the patch
// beside it (the sampler blends the two, as ffmpeg's scaler does, so only
// the nearer one is certain).
void expect_own_edge(const quorvel_host::captured_frame &shown,
		     const std::vector<uint8_t> &reference, const colour_row &row)
{
	for (auto [x, y] : edge_points(shown)) {
		bool column = x > 0.99;
		double edge_x = column ? 1.0 : x, edge_y = column ? y : 1.0;
		double inner_x = column ? 1.0 - 4.0 / row.width : x;
		double inner_y = column ? y : 1.0 - 4.0 / row.height;
		double edge[3], inner[3];
		composite(reference_at(reference, row.width, row.height, edge_x, edge_y),
			  fixtures::scene_a_argb, edge);
		composite(reference_at(reference, row.width, row.height, inner_x, inner_y),
			  fixtures::scene_a_argb, inner);
		const uint8_t *got = shown.pixel(x, y);
		EXPECT_LT(distance(got, edge), distance(got, inner))
		    << "at " << x << ", " << y << ": drawn " << int(got[0]) << "," << int(got[1])
		    << "," << int(got[2]) << ", ffmpeg's edge " << edge[0] << "," << edge[1] << ","
		    << edge[2] << ", beside it " << inner[0] << "," << inner[1] << "," << inner[2];
	}
}

// Each test runs on one path: false for the planes, true for the scaler.
class colour_paths : public module_test, public testing::WithParamInterface<bool> {
      protected:
	void SetUp() override
	{
		options.width = 192;
		options.height = 128;
		module_test::SetUp();
	}

	obs_data_t *clip_settings(const std::string &clip, long long cut_frame)
	{
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", clip.c_str());
		obs_data_set_int(settings, "cutFrame", cut_frame);
		obs_data_set_bool(settings, "hw_decode", false);
		obs_data_set_bool(settings, "cpu_conversion", GetParam());
		return settings;
	}

	obs_source_t *make_path_transition(const std::string &clip, long long cut_frame)
	{
		OBSDataAutoRelease settings = clip_settings(clip, cut_frame);
		return make_transition_with(settings);
	}

	// Switches the transition to another clip and waits until it is in
	// force: the host applies the update at its next tick, the module
	// then prepares it.
	bool change_clip(obs_source_t *t, const std::string &clip, long long cut_frame)
	{
		OBSDataAutoRelease settings = clip_settings(clip, cut_frame);
		obs_source_update(t, settings);
		quorvel_host::captured_frame ticked;
		return host->next_frame(&ticked, 10s) && wait_until_ready(t);
	}
};

// The clips are 30 pictures long with the cut after the last, so whichever
// of them the captured frame shows, it is drawn over scene A.
TEST_P(colour_paths, patches_match_ffmpeg_within_two)
{
	const bool cpu = GetParam();
	std::vector<colour_row> rows = colour_rows();
	obs_source_t *t = make_path_transition(fixtures::clip(rows[0].clip.c_str()), 31);
	ASSERT_NE(t, nullptr);
	upload_log log(t);
	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);

	for (size_t i = 0; i < rows.size(); i++) {
		const colour_row &row = rows[i];
		SCOPED_TRACE(row.clip);
		std::string clip = fixtures::clip(row.clip.c_str());
		if (i > 0) {
			ASSERT_TRUE(change_clip(t, clip, 31));
		}
		log.take();
		quorvel_host::captured_frame shown = frame_at(t, 0.0f);
		std::vector<render_entry> renders = log.take();
		expect_uploads(renders, cpu,
			       cpu ? 4LL * row.width * row.height
				   : picture_bytes(row.pix_fmt, row.width, row.height));
		std::vector<uint8_t> reference =
		    ffmpeg_bgra(clip, row.scale, row.width, row.height);
		expect_drawn_like(shown, reference, row, fixtures::scene_a_argb);
		if (row.own_edge)
			expect_own_edge(shown, reference, row);
	}
}

// A band of 50% alpha across the clip, drawn over scene A up to the cut and
// over scene B from it on: straight-alpha compositing, not premultiplied.
TEST_P(colour_paths, half_alpha_band_blends_straight_over_both_scenes)
{
	for (const char *name : {"band-yuva420p.mkv", "band-prores4444.mov"}) {
		SCOPED_TRACE(name);
		std::string clip = fixtures::clip(name);
		std::vector<uint8_t> reference = ffmpeg_bgra(clip, "", 160, 96);
		const uint8_t *band = reference_at(reference, 160, 96, 0.5, 0.5);
		ASSERT_NEAR(band[3], 128, 2) << "the band's alpha";

		obs_source_t *t = make_path_transition(clip, 12);
		ASSERT_NE(t, nullptr);
		ASSERT_TRUE(wait_until_ready(t));
		begin_manual_switch(t);
		host->take_frames();
		host->set_manual_time(t, 0.0f);
		int seen[2] = {0, 0};
		for (int frames = 0; frames < 120 && !(seen[0] > 2 && seen[1] > 2); frames++) {
			quorvel_host::captured_frame f;
			ASSERT_TRUE(host->next_frame(&f, 10s));
			int index = fixtures::read_index_strip(f.bgra.data(), int(f.width * 4),
							       int(f.width), int(f.height));
			int scene = fixtures::classify_scene(f.bgra.data(), int(f.width * 4),
							     int(f.width), int(f.height));
			if (index < 0 || scene == 0)
				continue;
			SCOPED_TRACE(testing::Message()
				     << "picture " << index << " over scene " << char(scene));
			EXPECT_EQ(scene, index + 1 >= 12 ? 'B' : 'A');
			seen[scene == 'B']++;
			uint32_t under =
			    scene == 'A' ? fixtures::scene_a_argb : fixtures::scene_b_argb;
			double want[3];
			composite(band, under, want);
			for (double x : {0.1, 0.5, 0.9}) {
				const uint8_t *got = f.pixel(x, 0.5);
				for (int c = 0; c < 3; c++)
					EXPECT_NEAR(got[c], want[c], 2.0)
					    << "at " << x << " channel "
					    << "bgr"[c];
			}
		}
		EXPECT_GT(seen[0], 0) << "the band was never seen over scene A";
		EXPECT_GT(seen[1], 0) << "the band was never seen over scene B";
		release_transition(t);
	}
}

// A clip turned by its display matrix stands as the ffmpeg command shows it:
// each of its four quadrants (distinct opaque colours) lands where ffmpeg
// puts it.
TEST_P(colour_paths, turned_clips_stand_as_ffmpeg_shows_them)
{
	for (int degrees : {90, 180, 270}) {
		std::string name = "turned-quadrants-" + std::to_string(degrees) + ".mp4";
		SCOPED_TRACE(name);
		std::string clip = fixtures::clip(name.c_str());
		std::vector<uint8_t> reference = ffmpeg_bgra(
		    clip, std::to_string(options.width) + ":" + std::to_string(options.height),
		    int(options.width), int(options.height));

		obs_source_t *t = make_path_transition(clip, 5);
		ASSERT_NE(t, nullptr);
		upload_log log(t);
		ASSERT_TRUE(wait_until_ready(t));
		begin_manual_switch(t);
		quorvel_host::captured_frame shown = frame_at(t, 0.0f);
		expect_uploads(log.take(), GetParam(),
			       GetParam() ? 64LL * 32 * 4 : picture_bytes("yuv444p", 64, 32));
		for (double x : {0.25, 0.75})
			for (double y : {0.25, 0.75}) {
				const uint8_t *want = reference_at(reference, int(options.width),
								   int(options.height), x, y);
				const uint8_t *got = shown.pixel(x, y);
				for (int c = 0; c < 3; c++)
					EXPECT_NEAR(got[c], want[c], 10)
					    << "at " << x << ", " << y << " channel "
					    << "bgr"[c];
			}
	}
}

INSTANTIATE_TEST_SUITE_P(paths, colour_paths, testing::Values(false, true), [](const auto &info) {
	return std::string(info.param ? "scaler" : "planes");
});

} // namespace
