// The next switch's first pictures once a switch starts: made from the
// pictures the run took from its standby, so the clip file is opened once
// per switch (by the run's own feed), not a second time for the next
// standby; from the file as before where they cannot be (the standby holds
// the clip's sound or pictures converted to BGRA, or the clip replays from
// the clip store). Either way
// back-to-back switches, one starting as soon as the one before has ended,
// each show picture 1 in their first frame and every picture in order.
//
// The clip file's openings are counted where FFmpeg opens files: this test
// program's own open64, which the libraries' calls reach before the C
// library's.

#include "clip-watch.h"

#include <obs.hpp>

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The file whose openings are counted; set while nothing is counted.
char watched_path[4096];
std::atomic<bool> watching{false};
std::atomic<int> openings{0};

void count_opening(const char *path)
{
	if (watching.load(std::memory_order_acquire) && path && strcmp(path, watched_path) == 0)
		openings.fetch_add(1);
}

} // namespace

extern "C" int open64(const char *path, int flags, ...)
{
	using open_fn = int (*)(const char *, int, ...);
	static open_fn next = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE)) {
		va_list args;
		va_start(args, flags);
		mode = mode_t(va_arg(args, int));
		va_end(args);
	}
	count_opening(path);
	return next(path, flags, mode);
}

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

struct standby_case {
	const char *name;
	const char *clip;
	int pictures;
	bool cpu_conversion = false; // pictures converted to BGRA: from the file
	const char *matte_file = ""; // a separate matte file, shared as it is
	bool clip_sound = false;     // heard: its standby holds sound
	bool preload = false;        // replayed from the clip store
	int openings_per_switch = 1; // of the clip file
};

class next_standby : public watching_test, public testing::WithParamInterface<standby_case> {
      protected:
	obs_source_t *make(const standby_case &c)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, clip_path_key, fixtures::clip(c.clip).c_str());
		obs_data_set_int(settings, cut_frame_key, c.pictures / 2);
		obs_data_set_bool(settings, cpu_conversion_key, c.cpu_conversion);
		obs_data_set_bool(settings, preload_key, c.preload);
		obs_data_set_bool(settings, "clipSound", c.clip_sound);
		if (*c.matte_file) {
			obs_data_set_string(settings, "matteLayout", "file");
			obs_data_set_string(settings, "mattePath",
					    fixtures::clip(c.matte_file).c_str());
		}
		return make_transition_with(settings);
	}

	void watch_openings(const std::string &path)
	{
		watching = false;
		snprintf(watched_path, sizeof(watched_path), "%s", path.c_str());
		openings = 0;
		watching.store(true, std::memory_order_release);
	}

	// One automatic switch to `to`, started at once: the frames read back
	// from its run's first render on, and the renders logged.
	std::vector<observed> play_switch(obs_source_t *t, obs_source_t *to,
					  std::vector<render_log::entry> *renders)
	{
		render_log log(t);
		uint64_t before = obs_get_video_frame_time();
		if (!host->start_transition(t, to, false, 1000)) {
			ADD_FAILURE() << "the switch did not start";
			return {};
		}
		uint64_t start = log.run_start(before);
		if (!start) {
			ADD_FAILURE() << "no run began";
			return {};
		}
		return watch_logged(&log, start - 1, 6000ms, {}, renders);
	}
};

// The run's first render draws picture 1, and every picture is drawn, in
// order, in the frames it is due (a 30 fps clip on the 60 fps output: each
// in two).
void expect_whole_run(const std::vector<render_log::entry> &renders, int pictures)
{
	ASSERT_FALSE(renders.empty());
	size_t first = 0;
	while (first < renders.size() && renders[first].run_frame != 0)
		first++;
	ASSERT_LT(first, renders.size()) << "no render of the run's first frame";
	EXPECT_EQ(renders[first].picture, 1) << "the run's first frame";
	long long last = 0;
	std::vector<bool> drawn(size_t(pictures) + 1, false);
	for (size_t i = first; i < renders.size(); i++) {
		const render_log::entry &r = renders[i];
		if (r.run_frame < 0)
			break; // the switch is over
		SCOPED_TRACE(testing::Message() << "run frame " << r.run_frame << " drew "
						<< r.picture << ", due " << r.due);
		if (r.due <= pictures) {
			EXPECT_EQ(r.picture, r.due) << "not the picture due";
		}
		if (r.picture > 0) {
			EXPECT_GE(r.picture, last) << "pictures out of order";
			last = r.picture;
			drawn[size_t(r.picture)] = true;
		}
	}
	for (int p = 1; p <= pictures; p++)
		EXPECT_TRUE(drawn[size_t(p)]) << "picture " << p << " was never drawn";
}

// Three switches back to back, each started as soon as the one before has
// ended: each shows its clip whole from picture 1 (its pixels, read back
// from the output, and the module's own account of what it drew), and the
// clip file is opened as often as the case says per switch.
TEST_P(next_standby, back_to_back_switches_each_start_with_picture_one)
{
	const standby_case c = GetParam();
	obs_source_t *t = make(c);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), c.pictures);
	ASSERT_TRUE(wait_until_ready(t));
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	watch_openings(fixtures::clip(c.clip));

	const int switches = 3;
	obs_source_t *scenes[2] = {scene_b, scene_a};
	for (int n = 0; n < switches; n++) {
		SCOPED_TRACE(testing::Message() << "switch " << n + 1);
		std::vector<render_log::entry> renders;
		std::vector<observed> seen = play_switch(t, scenes[n % 2], &renders);
		ASSERT_FALSE(seen.empty());
		expect_pictures_in_order(seen, c.pictures);
		expect_whole_run(renders, c.pictures);
		ASSERT_TRUE(wait_until_done(t));
		// Each switch's next standby is there by its end.
		ASSERT_TRUE(wait_until_ready(t));
	}
	watching = false;
	EXPECT_EQ(openings.load(), switches * c.openings_per_switch)
	    << "openings of the clip file over " << switches << " switches";
}

INSTANTIATE_TEST_SUITE_P(
    clips, next_standby,
    testing::Values(
	standby_case{"packed_rgb_planes", "index_30fps.mov", 30},
	standby_case{"bgra_from_the_file", "index_30fps.mov", 30, true, "", false, false, 2},
	standby_case{"yuva_with_matte_file", "index_vp9_alpha.webm", 24, false, "matte_wipe.mp4"},
	// A clip without sound, heard: its standby holds no sound.
	standby_case{"heard_without_sound", "index_30fps.mov", 30, false, "", true},
	// Fallbacks: the standby holds sound (the next one's is opened
	// from the file), or the clip replays from the store (no file).
	standby_case{"holding_sound", "sound_window.mov", 45, false, "", true, false, 2},
	standby_case{"replayed", "index_30fps.mov", 30, false, "", false, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

class next_standby_runs : public next_standby {};

// A run that starts while the one before is still playing takes the
// standby made at that run's start (copied, ready at once); then new
// settings posted mid-switch begin a run with the new clip, whose standby
// (the settings worker's) outranks any made from the old clip: the next
// switch plays the new clip whole.
TEST_F(next_standby_runs, a_run_cut_short_and_new_settings_still_start_right)
{
	standby_case c{"", "index_30fps.mov", 30};
	obs_source_t *t = make(c);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t));
	watch_openings(fixtures::clip(c.clip));

	// Two runs by hand, the second begun mid-run (t goes back).
	render_log log(t);
	begin_manual_switch(t);
	ASSERT_TRUE(log.wait_for([](const std::vector<render_log::entry> &e) {
		return !e.empty() && e.front().picture == 1 && e.back().due >= 10;
	})) << "the first run did not start with picture 1 and go on";
	frame_at(t, 0.3f); // rendered at 0.3 before going back
	uint64_t before = obs_get_video_frame_time();
	host->set_manual_time(t, 0.0f);
	std::vector<observed> seen = watch_new_run(&log, before);
	expect_pictures_in_order(seen, c.pictures);
	EXPECT_EQ(openings.load(), 2) << "the clip was opened for more than the runs' feeds";

	// New settings while the switch is held: a new run with the new clip.
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, clip_path_key,
			    fixtures::clip("index_vp9_alpha.webm").c_str());
	obs_data_set_int(settings, cut_frame_key, 12);
	update_held_switch(t, settings);
	frame_at(t, 0.5f); // drawn part-way before its end
	host->set_manual_time(t, 1.0f);
	ASSERT_TRUE(wait_until_done(t));
	ASSERT_TRUE(wait_until_ready(t));

	std::vector<render_log::entry> renders;
	seen = watch_switch(t, 0.0f, 4000ms, {}, &renders);
	expect_pictures_in_order(seen, 24);
	expect_whole_run(renders, 24);
}

} // namespace
