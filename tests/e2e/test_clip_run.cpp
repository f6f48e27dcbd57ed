// The clip plays over the switch, end to end in the real host: every output
// frame is read back for the clip picture it shows (the clip's frame-index
// strip) and the scene under the transparent part of the clip.

#include "clip-watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <obs.hpp>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

using namespace clip_watch;
using clip_run = watching_test;

struct run_case {
	const char *clip;
	int cut_frame;
};

class frame_exact_cut : public clip_run, public testing::WithParamInterface<run_case> {};

TEST_P(frame_exact_cut, scene_follows_the_picture_drawn)
{
	run_case c = GetParam();
	obs_source_t *t = make_transition(fixtures::clip(c.clip), c.cut_frame);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), 24);
	expect_frame_exact_run(watch_switch(t), 24, c.cut_frame);
}

INSTANTIATE_TEST_SUITE_P(
    alpha_clips, frame_exact_cut,
    testing::Values(run_case{"index_vp9_alpha.webm", 1}, run_case{"index_vp9_alpha.webm", 12},
		    run_case{"index_vp9_alpha.webm", 24}, run_case{"index_vp9_alpha.webm", 25},
		    run_case{"index_alpha.mov", 1}, run_case{"index_alpha.mov", 12},
		    run_case{"index_alpha.mov", 24}, run_case{"index_alpha.mov", 25}));

// The clip is opened ahead of the run: the render that starts a run already
// draws the first picture, in the first switch and in every later one.
TEST_F(clip_run, every_run_starts_with_its_first_picture_drawn)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	render_log log(t);

	host->set_transition_source(t, scene_a);
	host->set_output(t);
	for (int run = 0; run < 3; run++) {
		SCOPED_TRACE(testing::Message() << "run " << run);
		ASSERT_TRUE(wait_until_ready(t));
		log.take();
		if (run == 0)
			ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
		else
			host->set_manual_time(t, 0.1f * float(run)); // t goes back: a new run

		// Until the new t takes effect the ended previous run is drawn, with
		// scene B under an empty clip layer; the new run's first render has
		// scene A under the first picture.
		ASSERT_TRUE(log.wait_for([](const std::vector<render_log::entry> &e) {
			return std::any_of(e.begin(), e.end(),
					   [](const render_log::entry &r) { return !r.scene_b; });
		}));
		std::vector<render_log::entry> renders = log.take();
		size_t first = 0;
		while (first < renders.size() && renders[first].scene_b)
			first++;
		ASSERT_LT(first, renders.size());
		if (run == 0) {
			EXPECT_EQ(first, 0u);
		}
		for (size_t i = 0; i < first; i++)
			EXPECT_EQ(renders[i].picture, 0);
		EXPECT_EQ(renders[first].picture, 1);
		frame_at(t, 0.9f); // rendered forward, so the next t goes back
		// The run plays to its end: scene B under an empty clip layer.
		ASSERT_TRUE(log.wait_for([](const std::vector<render_log::entry> &e) {
			return !e.empty() && e.back().scene_b && e.back().picture == 0;
		}));
	}
}

TEST_F(clip_run, a_second_switch_starts_from_the_first_picture)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	expect_frame_exact_run(watch_switch(t, 0.5f), 24, 12);

	// t going back starts a new run: count back at 0, scene A again.
	expect_frame_exact_run(run_at(t, 0.1f), 24, 12);
}

TEST_F(clip_run, a_switch_mid_run_replaces_the_playback)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 20);
	render_log log(t);
	begin_manual_switch(t);
	host->set_manual_time(t, 0.5f);
	ASSERT_TRUE(log.wait_for_picture(12)); // about half the clip
	// From the new run on nothing of the old playback may appear.
	expect_frame_exact_run(run_at(t, 0.2f), 24, 20);
}

TEST_F(clip_run, deactivate_stops_the_playback_at_once)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 5);
	render_log log(t);
	begin_manual_switch(t);
	host->set_manual_time(t, 0.5f);
	ASSERT_TRUE(log.wait_for_picture(8));
	host->set_output(nullptr); // deactivates the transition at the next tick
	quorvel_host::captured_frame without;
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(host->next_frame(&without, 5s));
	host->set_output(t);
	// Same t: no new run. The stopped playback delivers nothing more.
	std::vector<observed> seen = watch(700ms);
	ASSERT_FALSE(seen.empty());
	for (const observed &o : seen)
		EXPECT_EQ(o.index, -1);
}

// Destroying a transition whose clip is playing is prompt and takes every
// playback thread with it (TearDown checks that nothing leaked).
TEST_F(clip_run, destroy_during_a_playback)
{
	const int threads_before = fixtures::thread_count();
	obs_source_t *t = make_transition(fixtures::clip("index_alpha.mov"), 5);
	{
		render_log log(t);
		begin_manual_switch(t);
		host->set_manual_time(t, 0.5f);
		ASSERT_TRUE(log.wait_for_picture(6));
	}
	EXPECT_GT(fixtures::thread_count(), threads_before) << "no playback threads to stop";
	auto start = std::chrono::steady_clock::now();
	release_transition(t);
	obs_wait_for_destroy_queue();
	EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "destroy took too long";
	EXPECT_LE(fixtures::thread_count(), threads_before) << "playback threads left behind";
}

TEST_F(clip_run, an_update_during_a_playback_restarts_the_clip)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 3);
	{
		render_log log(t);
		begin_manual_switch(t);
		host->set_manual_time(t, 0.5f);
		ASSERT_TRUE(log.wait_for_picture(12));
	}

	render_log log(t);
	uint64_t before = obs_get_video_frame_time();
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", fixtures::clip("index_alpha.mov").c_str());
	obs_data_set_int(settings, "cutFrame", 10);
	obs_source_update(t, settings);
	EXPECT_EQ(setting_int(t, "cutFrame"), 10);
	// The next render starts a new run with the new clip and cut frame; the
	// old playback shows nothing more.
	expect_frame_exact_run(watch_new_run(&log, before), 24, 10);
}

TEST_F(clip_run, a_clip_with_sound_plays_its_pictures)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha_audio.webm"), 12);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), 24);
	expect_frame_exact_run(watch_switch(t), 24, 12);
}

TEST_F(clip_run, hardware_decoding_falls_back_to_software)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12, true);
	expect_frame_exact_run(watch_switch(t), 24, 12);
	EXPECT_GE(host->count_logs("no hardware decoder found for codec with id"), 1u);
}

// Many switches with random gaps, new switches mid-run, deactivates and
// updates mixed in: no hang, no crash, nothing leaked (checked at TearDown).
TEST_F(clip_run, many_switches_in_a_row)
{
	std::mt19937 random(12345);
	std::vector<std::string> clips = {fixtures::clip("index_vp9_alpha.webm"),
					  fixtures::clip("index_alpha.mov"),
					  fixtures::clip("h264_bframes.mp4")};
	obs_source_t *t = make_transition(clips[0], 12);
	begin_manual_switch(t);
	auto start = std::chrono::steady_clock::now();
	float progress = 0.9f;
	for (int i = 0; i < 200; i++) {
		switch (random() % 10) {
		case 0:
			host->set_output(nullptr);
			host->set_output(t);
			break;
		case 1: {
			OBSDataAutoRelease settings = obs_data_create();
			obs_data_set_string(settings, "quorvelPath",
					    clips[random() % clips.size()].c_str());
			obs_data_set_int(settings, "cutFrame", 1 + random() % 30);
			obs_source_update(t, settings);
			break;
		}
		default:
			break;
		}
		// A new run each time t goes back.
		progress = progress > 0.5f ? 0.1f + float(random() % 100) / 1000.0f : 0.9f;
		host->set_manual_time(t, progress);
		std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
	}
	EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

	// The transition still works exactly afterwards: settle on a known clip,
	// let that run finish, then start a clean one.
	host->set_manual_time(t, 0.9f);
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", clips[0].c_str());
	obs_data_set_int(settings, "cutFrame", 12);
	update_held_switch(t, settings);
	expect_frame_exact_run(run_at(t, 0.3f), 24, 12);
}

} // namespace
