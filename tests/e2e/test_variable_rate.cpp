// A clip of variable frame rate in the real host: 30 pictures at 30 fps,
// then 30 at 60 fps (index_h264_vfr.mp4, with B-frames). Each output frame
// of a run draws the last picture whose timestamp is not after the frame's
// time on the run's timeline, and the clip layer is empty once the last
// picture has ended at 1.5 s. At the clip's average rate (40 fps) the
// pictures would be drawn up to 9 away from their timestamps.

#include "clip-watch.h"

#include <obs.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

constexpr int pictures = 60;

// Picture i's time in 1/60 s; the pictures end at 90.
int sixtieths(int i)
{
	return i < 30 ? 2 * i : i + 30;
}

// The picture (0-based) due at output frame k at fps, -1 once the clip has
// ended.
int due_at(uint64_t k, int fps)
{
	if (90 * uint64_t(fps) <= 60 * k)
		return -1;
	int due = 0;
	for (int i = 0; i < pictures; i++)
		if (uint64_t(sixtieths(i)) * uint64_t(fps) <= 60 * k)
			due = i;
	return due;
}

struct output_case {
	int fps;
	bool preload; // the clip replayed from the clip store
};

class variable_rate : public watching_test, public testing::WithParamInterface<output_case> {
      protected:
	void SetUp() override
	{
		module_test::options.fps_num = uint32_t(GetParam().fps);
		preload = GetParam().preload;
		module_test::SetUp();
	}
};

TEST_P(variable_rate, each_frame_draws_the_picture_its_timestamp_makes_due)
{
	const int fps = GetParam().fps;
	obs_source_t *t = make_transition(fixtures::clip("index_h264_vfr.mp4"), 45);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), pictures);
	ASSERT_TRUE(wait_until_ready(t));

	std::vector<uint64_t> stamps;
	auto inspect = [&](const quorvel_host::captured_frame &f, const observed &) {
		stamps.push_back(f.timestamp);
	};
	std::vector<render_log::entry> renders;
	std::vector<observed> seen = watch_switch(t, 0.0f, 6000ms, inspect, &renders);
	ASSERT_FALSE(renders.empty()) << "the switch never rendered";
	ASSERT_EQ(renders.front().run_frame, 0);
	const uint64_t start = renders.front().frame_time;
	const double interval_ns = 1e9 / fps;

	// Every render, late or not, names the picture due at its place in
	// the run.
	for (const render_log::entry &e : renders) {
		ASSERT_GE(e.run_frame, 0);
		int due = due_at(uint64_t(e.run_frame), fps);
		EXPECT_EQ(e.due, due < 0 ? pictures + 1 : due + 1) << "run frame " << e.run_frame;
		if (e.picture > 0) {
			EXPECT_EQ(e.stored, GetParam().preload) << "picture " << e.picture;
		}
	}

	// Every frame the host rendered in time shows it.
	int last_shown = -1;
	int last_due_drawn = -1;
	bool past_end = false;
	for (size_t i = 0; i < seen.size() && i < stamps.size(); i++) {
		if (stamps[i] < start)
			continue;
		uint64_t k = uint64_t(double(stamps[i] - start) / interval_ns + 0.5);
		int due = due_at(k, fps);
		const observed &o = seen[i];
		SCOPED_TRACE(testing::Message()
			     << "output frame " << k << " drew " << o.index << ", due " << due
			     << (o.rendered ? "" : " (sent again by the host)"));
		if (o.index >= 0) {
			EXPECT_GE(o.index, last_shown) << "pictures out of order";
			EXPECT_TRUE(due < 0 || o.index <= due) << "a picture drawn early";
			last_shown = o.index;
		}
		if (!o.rendered)
			continue;
		EXPECT_EQ(o.index, due);
		if (o.index == due && due >= 0)
			last_due_drawn = due;
		past_end |= due < 0;
	}
	int last_due = 0; // at 30 fps the last picture is never due
	for (uint64_t k = 0; due_at(k, fps) >= 0; k++)
		last_due = due_at(k, fps);
	EXPECT_EQ(last_due_drawn, last_due) << "the last picture due was never drawn";
	EXPECT_TRUE(past_end) << "the run was not watched past the clip's end";
}

INSTANTIATE_TEST_SUITE_P(outputs, variable_rate,
			 testing::Values(output_case{60, false}, output_case{30, false},
					 output_case{60, true}, output_case{30, true}),
			 [](const auto &info) {
				 return std::to_string(info.param.fps) + "fps" +
					(info.param.preload ? "_preloaded" : "");
			 });

class variable_rate_switch : public watching_test {};

// A switch the host runs on its own lasts the clip's length, to the end of
// its last picture: every picture due is drawn and the run ends only then.
// A cut at 1250 ms falls on the picture stamped then, the 46th (the
// average rate would put it on the 50th).
TEST_F(variable_rate_switch, lasts_to_the_end_of_its_last_picture)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, clip_path_key, fixtures::clip("index_h264_vfr.mp4").c_str());
	obs_data_set_string(settings, cut_mode_key, cut_mode_time);
	obs_data_set_int(settings, cut_time_key, 1250);
	obs_source_t *t = make_transition_with(settings);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t));
	render_log log(t);
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 300));
	// The switch is over once the transition has no destination any more.
	quorvel_host::captured_frame f;
	bool done = false;
	for (int i = 0; i < 600 && !done; i++) {
		OBSSourceAutoRelease to = obs_transition_get_source(t, OBS_TRANSITION_SOURCE_B);
		done = !to;
		if (!done)
			host->next_frame(&f, 1s);
	}
	ASSERT_TRUE(done) << "the switch never ended";
	long long last_run_frame = -1;
	long long last_due = 0;
	for (const render_log::entry &e : log.take()) {
		last_run_frame = std::max(last_run_frame, e.run_frame);
		last_due = std::max(last_due, e.due);
		if (e.picture == 0) {
			// Only a frame past the last picture's interval (frame
			// 90, which libobs may or may not render) has no
			// picture, and it shows the new scene.
			EXPECT_GT(e.due, pictures) << "run frame " << e.run_frame;
			EXPECT_TRUE(e.scene_b) << "run frame " << e.run_frame;
		} else {
			EXPECT_EQ(e.scene_b, e.picture >= 46) << "picture " << e.picture;
		}
	}
	// At 60 fps the last picture (1.4833 s) is due in run frame 89, and the
	// clip ends at 1.5 s (frame 90); a length from the count and the
	// average rate (1533 ms) would render frame 91 too.
	EXPECT_GE(last_run_frame, 89) << "the switch ended before the last picture";
	EXPECT_LE(last_run_frame, 90) << "the switch outlasted the clip";
	EXPECT_GE(last_due, pictures);
}

} // namespace
