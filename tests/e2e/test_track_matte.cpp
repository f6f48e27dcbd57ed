// The track matte in the real host: in the clip's own file (beside it or
// below it), in a file of its own, or the clip's file being the matte alone,
// the matte picture paired with the clip picture drawn chooses per pixel
// between the old scene (black) and the new one (white) in every output
// frame; inverted; the new scene whole after the clip; a matte file that
// cannot be played leaves the cut at the cut point.
//
// Every matte picture is a wipe: picture n (0-based) is white left of
// (n + 1) / 25 of its width and black right of it, so where the scenes meet
// in an output frame tells which matte picture was drawn there, and the
// index strip of the same frame which clip picture. A clip that is the
// matte alone shows no strip: the module's report of each frame says which
// of its pictures chose.

#include "clip-watch.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

constexpr int clip_pictures = 24;
// Columns read across the scenes' part of the output (below the strip).
constexpr int columns = 50;
constexpr double row = 0.7;

struct matte_case {
	const char *name;
	const char *clip;
	const char *layout; // the "matteLayout" setting
	const char *matte_file;
	int matte_pictures; // of the matte file (the clip's for a matte in its file)
	bool invert;
	bool cpu_conversion;
	bool preload = false; // clip and matte file played from the clip store
};

const matte_case matte_cases[] = {
    {"beside", "matte_beside.webm", "beside", "", clip_pictures, false, false},
    {"beside_inverted", "matte_beside.webm", "beside", "", clip_pictures, true, false},
    {"beside_scaler", "matte_beside.webm", "beside", "", clip_pictures, false, true},
    {"below", "matte_below.mov", "below", "", clip_pictures, false, false},
    {"below_scaler_inverted", "matte_below.mov", "below", "", clip_pictures, true, true},
    {"file", "index_vp9_alpha.webm", "file", "matte_wipe.mp4", clip_pictures, false, false},
    {"file_inverted_scaler", "index_vp9_alpha.webm", "file", "matte_wipe.mp4", clip_pictures, true,
     true},
    {"file_shorter_than_the_clip", "index_vp9_alpha.webm", "file", "matte_wipe_short.mp4", 12,
     false, false},
    {"mask", "matte_wipe.mp4", "mask", "", clip_pictures, false, false},
    {"mask_inverted", "matte_wipe.mp4", "mask", "", clip_pictures, true, false},
    {"mask_scaler_inverted", "matte_wipe.mp4", "mask", "", clip_pictures, true, true},
    {"beside_preloaded", "matte_beside.webm", "beside", "", clip_pictures, false, false, true},
    {"below_preloaded_scaler", "matte_below.mov", "below", "", clip_pictures, false, true, true},
    {"file_preloaded", "index_vp9_alpha.webm", "file", "matte_wipe.mp4", clip_pictures, false,
     false, true},
    {"file_shorter_than_the_clip_preloaded", "index_vp9_alpha.webm", "file", "matte_wipe_short.mp4",
     12, false, false, true},
    {"mask_preloaded", "matte_wipe.mp4", "mask", "", clip_pictures, false, false, true},
};

bool mask_only(const matte_case &c)
{
	return std::string(c.layout) == "mask";
}

// What one switch showed: every frame captured with its video time and the
// scene of each column, and the module's report of every render.
struct matte_run {
	std::vector<observed> seen;
	std::vector<uint64_t> stamps;
	std::vector<std::vector<int>> scenes;
	std::vector<render_log::entry> renders;
};

// A clip that is the matte alone draws none of its pictures (no frame shows
// an index strip); each frame's picture is the one the module reports for
// it. A frame the host did not render repeats the one before.
void take_reported_pictures(matte_run *run)
{
	std::map<uint64_t, long long> picture_at;
	for (const render_log::entry &e : run->renders)
		picture_at[e.frame_time] = e.picture;
	int previous = -1;
	for (size_t i = 0; i < run->seen.size(); i++) {
		observed &o = run->seen[i];
		EXPECT_EQ(o.index, -1) << "frame " << i << " shows a clip picture";
		auto at = picture_at.find(run->stamps[i]);
		if (o.rendered && at != picture_at.end())
			previous = int(at->second) - 1;
		o.index = previous;
	}
}

// A clip that is the matte alone reaches the card once per picture, and
// only the texture its matte is read from: the luma plane, or the scaler's
// BGRA picture (matte_wipe.mp4 is 320x180 yuv420p).
void expect_each_matte_uploaded_once(const matte_case &c,
				     const std::vector<render_log::entry> &renders)
{
	const long long bytes = 320LL * 180 * (c.cpu_conversion ? 4 : 1);
	std::set<long long> pictures;
	size_t uploads = 0;
	for (const render_log::entry &e : renders) {
		if (e.uploaded == 0)
			continue;
		uploads++;
		pictures.insert(e.picture);
		EXPECT_EQ(e.uploaded, bytes) << "picture " << e.picture;
		EXPECT_EQ(e.cpu_converted, c.cpu_conversion) << "picture " << e.picture;
	}
	EXPECT_GT(uploads, 0u);
	EXPECT_EQ(uploads, pictures.size()) << "a picture was uploaded more than once";
}

void PrintTo(const matte_case &c, std::ostream *os)
{
	*os << c.name;
}

double column_x(int c)
{
	return (c + 0.5) / columns;
}

class track_matte : public watching_test, public testing::WithParamInterface<matte_case> {
      protected:
	obs_source_t *make_matte_transition(const matte_case &c, long long cut_frame = 12)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", fixtures::clip(c.clip).c_str());
		obs_data_set_int(settings, "cutFrame", cut_frame);
		obs_data_set_bool(settings, "hw_decode", false);
		obs_data_set_string(settings, "matteLayout", c.layout);
		if (*c.matte_file) {
			std::string path = c.matte_file[0] == '/' ? std::string(c.matte_file)
								  : fixtures::clip(c.matte_file);
			obs_data_set_string(settings, "mattePath", path.c_str());
		}
		obs_data_set_bool(settings, "matteInvert", c.invert);
		obs_data_set_bool(settings, "cpu_conversion", c.cpu_conversion);
		obs_data_set_bool(settings, "preloadClip", c.preload);
		return make_transition_with(settings);
	}

	// One switch, every rendered frame with the scene of each column. A
	// clip that is the matte alone shows no strip whose end stops the watch
	// early, so it is watched for a shorter while (its run lasts 0.8 s).
	matte_run play(obs_source_t *t, std::chrono::milliseconds limit = 6000ms)
	{
		matte_run run;
		run.seen = watch_switch(
		    t, 0.0f, limit,
		    [&](const quorvel_host::captured_frame &f, const observed &) {
			    run.stamps.push_back(f.timestamp);
			    std::vector<int> line;
			    for (int c = 0; c < columns; c++)
				    line.push_back(scene_at(f, column_x(c), row));
			    run.scenes.push_back(std::move(line));
		    },
		    &run.renders);
		return run;
	}
};

// In every frame that draws clip picture n, the scenes meet where matte
// picture n (or the matte's last) puts its edge: the new scene on the white
// side, the old one on the black side (swapped when inverted). Columns next
// to the edge may blend. After the clip the new scene shows whole. The
// scene the module reports, which the sound follows, is the cut point's.
TEST_P(track_matte, chooses_between_the_scenes_in_step_with_the_clip)
{
	const matte_case &c = GetParam();
	constexpr int cut_frame = 12;
	obs_source_t *t = make_matte_transition(c, cut_frame);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), clip_pictures);
	ASSERT_TRUE(wait_until_ready(t));

	matte_run run = play(t, mask_only(c) ? 4000ms : 6000ms);
	if (mask_only(c)) {
		take_reported_pictures(&run);
		expect_each_matte_uploaded_once(c, run.renders);
	}
	for (const render_log::entry &e : run.renders) {
		if (e.picture > 0) {
			EXPECT_EQ(e.scene_b, e.picture >= cut_frame) << "picture " << e.picture;
			EXPECT_EQ(e.stored, c.preload) << "picture " << e.picture;
		}
	}
	const std::vector<std::vector<int>> &scenes = run.scenes;
	const std::vector<observed> &seen = run.seen;
	int rendered_pictures = 0;
	expect_pictures_in_order(seen, clip_pictures, [&](size_t i, const observed &o, bool ended) {
		if (!o.rendered || (o.index < 0 && !ended))
			return;
		for (int col = 0; col < columns; col++) {
			double x = column_x(col);
			int want = 'B';
			if (o.index >= 0) {
				int matte = std::min(o.index, c.matte_pictures - 1);
				double edge = (matte + 1) / 25.0;
				if (std::abs(x - edge) < 1.5 / columns)
					continue;
				want = (x < edge) != c.invert ? 'B' : 'A';
			}
			EXPECT_EQ(scenes[i][col], want)
			    << "column " << col << (ended ? " after the clip" : "");
		}
		rendered_pictures += o.index >= 0;
	});
	EXPECT_GT(rendered_pictures, clip_pictures) << "too few frames drew a picture";
}

INSTANTIATE_TEST_SUITE_P(layouts, track_matte, testing::ValuesIn(matte_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A matte file that cannot be played (or is not there) is logged, and the
// scenes cut at the cut point as without a matte.
TEST_F(track_matte, an_unplayable_matte_file_leaves_the_cut_at_the_cut_point)
{
	std::string missing = fixtures::temp_dir() + "/no-such-matte.mp4";
	for (std::string file : {fixtures::clip("text.mp4"), missing}) {
		SCOPED_TRACE(file);
		host->clear_logs();
		matte_case c = {"broken", "index_vp9_alpha.webm", "file", file.c_str(), 0, false,
				false};
		obs_source_t *t = make_matte_transition(c, 9);
		ASSERT_NE(t, nullptr);
		ASSERT_TRUE(wait_until_ready(t));
		bool logged = false;
		for (const quorvel_host::log_line &line : host->logs())
			logged |=
			    line.level == LOG_WARNING &&
			    line.text.find("track matte cannot be played") != std::string::npos;
		EXPECT_TRUE(logged);
		expect_frame_exact_run(watch_switch(t), clip_pictures, 9);
		release_transition(t);
	}
}

// A matte file that goes away after it was probed (the next run's playback
// opens it anew) leaves that run without its matte: the clip plays frame-exact
// with the cut at the cut point, logged, and never stalls.
TEST_F(track_matte, a_matte_file_gone_since_its_probe_leaves_the_cut_at_the_cut_point)
{
	std::string matte = fixtures::temp_dir() + "/matte-that-goes.mp4";
	std::filesystem::copy_file(fixtures::clip("matte_wipe.mp4"), matte,
				   std::filesystem::copy_options::overwrite_existing);
	matte_case c = {"goes", "index_vp9_alpha.webm", "file", matte.c_str(), clip_pictures, false,
			false};
	obs_source_t *t = make_matte_transition(c, 9);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t));
	// The first run's playback has its matte open already; the second
	// run's is opened when the first starts.
	std::filesystem::remove(matte);
	host->clear_logs();

	expect_pictures_in_order(play(t).seen, clip_pictures);
	ASSERT_TRUE(wait_until_ready(t));
	// The switch's progress going back starts the next run.
	host->set_manual_time(t, 0.5f);
	quorvel_host::captured_frame f;
	ASSERT_TRUE(host->next_frame(&f, 10s));
	expect_frame_exact_run(run_at(t, 0.1f), clip_pictures, 9);
	EXPECT_GT(host->count_logs("track matte cannot be played"), 0u);
}

} // namespace
