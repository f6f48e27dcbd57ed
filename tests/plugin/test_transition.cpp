// The transition in the host without clip playback: lifecycle, settings,
// the property sheet, the placeholder and the scene under the clip layer.

#include "module-test.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using transition_test = module_test;

// Notes when a source emits a signal (on whichever thread libobs emits it
// from), so that a test waits for the event itself.
class signal_watch {
      public:
	signal_watch(obs_source_t *source, const char *signal)
	    : handler(obs_source_get_signal_handler(source)), name(signal)
	{
		signal_handler_connect(handler, name, on_signal, this);
	}
	~signal_watch() { signal_handler_disconnect(handler, name, on_signal, this); }
	signal_watch(const signal_watch &) = delete;
	signal_watch &operator=(const signal_watch &) = delete;

	// Whether the signal came since the watch began, waiting up to the limit.
	bool wait(std::chrono::milliseconds limit)
	{
		std::unique_lock lock(mutex);
		return cond.wait_for(lock, limit, [this] { return fired; });
	}

      private:
	static void on_signal(void *data, calldata_t *)
	{
		auto *w = static_cast<signal_watch *>(data);
		std::lock_guard lock(w->mutex);
		w->fired = true;
		w->cond.notify_all();
	}

	signal_handler_t *handler;
	const char *name;
	std::mutex mutex;
	std::condition_variable cond;
	bool fired = false; // guarded by mutex
};

TEST_F(transition_test, defaults_show_the_placeholder_for_three_seconds)
{
	obs_source_t *t = make_transition("");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(host->count_logs("Couldn't open quorvel video file"), 1u);
	EXPECT_EQ(setting_int(t, "numberOfFrames"), 1);
	EXPECT_EQ(setting_int(t, "cutFrame"), 1);
	EXPECT_TRUE(obs_transition_fixed(t));

	begin_manual_switch(t);
	for (float progress : {0.0f, 0.4f, 0.8f, 0.99f}) {
		quorvel_host::captured_frame f = frame_at(t, progress);
		EXPECT_TRUE(shows_placeholder(f)) << "t=" << progress;
		EXPECT_EQ(scene_of(f), 'B') << "t=" << progress;
	}
}

// The host ends an automatic switch after the module's fixed length.
TEST_F(transition_test, switch_lasts_as_long_as_the_clip)
{
	struct length_case {
		std::string path;
		double expected_s;
	};
	for (const length_case &c :
	     {length_case{fixtures::clip("ten_frames.mp4"), 0.4}, length_case{"", 3.0}}) {
		obs_source_t *t = make_transition(c.path);
		host->set_transition_source(t, scene_a);
		host->set_output(t);
		{
			// Disconnected before the transition goes: its signal
			// handler goes with it.
			signal_watch stopped(t, "transition_stop");
			auto start = std::chrono::steady_clock::now();
			ASSERT_TRUE(host->start_transition(t, scene_b, false, 10000));
			EXPECT_TRUE(stopped.wait(20s)) << "the switch never ended: " << c.path;
			double elapsed =
			    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
				.count();
			EXPECT_NEAR(elapsed, c.expected_s, 0.35) << c.path;
		}
		release_transition(t);
	}
}

struct clamp_case {
	long long cut_frame;
	long long expected;
};

// A clip of ten pictures: the cut frame is clamped to count - 1 when it is
// beyond count + 1, and a cut frame of 0 or below wraps and is clamped too.
TEST_F(transition_test, cut_frame_is_clamped_against_the_count)
{
	std::string clip = fixtures::clip("ten_frames.mp4");
	for (clamp_case c :
	     {clamp_case{12, 9}, clamp_case{11, 11}, clamp_case{10, 10}, clamp_case{5, 5},
	      clamp_case{1, 1}, clamp_case{0, 9}, clamp_case{-3, 9}}) {
		obs_source_t *t = make_transition(clip, c.cut_frame);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(setting_int(t, "numberOfFrames"), 10) << c.cut_frame;
		EXPECT_EQ(setting_int(t, "cutFrame"), c.expected) << c.cut_frame;
		release_transition(t);
	}
}

TEST_F(transition_test, bad_clips_fall_back_to_the_placeholder)
{
	struct bad_case {
		const char *label;
		std::string path;
		long long cut_frame; // kept only while the file is not there
	};
	std::string dir = fixtures::temp_dir();
	for (const bad_case &c :
	     {bad_case{"missing", dir + "/nothing-here.webm", 7}, bad_case{"directory", dir, 1},
	      bad_case{"zero bytes", fixtures::clip("zero_bytes.mp4"), 1},
	      bad_case{"truncated", fixtures::clip("truncated.mp4"), 1},
	      bad_case{"text", fixtures::clip("text.mp4"), 1},
	      bad_case{"audio only", fixtures::clip("audio_only.m4a"), 1},
	      bad_case{"one picture", fixtures::clip("one_frame.mp4"), 1}}) {
		host->clear_logs();
		obs_source_t *t = make_transition(c.path, 7);
		ASSERT_NE(t, nullptr) << c.label;
		EXPECT_EQ(setting_int(t, "numberOfFrames"), 1) << c.label;
		EXPECT_EQ(setting_int(t, "cutFrame"), c.cut_frame) << c.label;
		begin_manual_switch(t);
		quorvel_host::captured_frame f = frame_at(t, 0.3f);
		EXPECT_TRUE(shows_placeholder(f)) << c.label;
		EXPECT_EQ(scene_of(f), 'B') << c.label;
		release_transition(t);
	}
}

// A clip whose pictures are all refused (wider than any texture) delivers
// none: scene A stays under an empty clip layer for the whole switch.
TEST_F(transition_test, loaded_clip_without_pictures_keeps_scene_a)
{
	obs_source_t *t = make_transition(fixtures::clip("oversize_20000x8.mkv"), 2);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(setting_int(t, "numberOfFrames"), 4);

	begin_manual_switch(t);
	for (float progress : {0.05f, 0.3f, 0.6f, 0.9f})
		EXPECT_TRUE(shows_only_scene(frame_at(t, progress), 'A')) << "t=" << progress;
	EXPECT_GE(host->count_logs("unable to create sws context with src{w:20000,h:8,"), 1u);
}

TEST_F(transition_test, activate_reloads_the_placeholder_after_deactivate)
{
	obs_source_t *t = make_transition("");
	begin_manual_switch(t);
	EXPECT_TRUE(shows_placeholder(frame_at(t, 0.2f)));
	// Removing the transition from the output deactivates it in the host's
	// next tick; putting it back activates it and the placeholder is read
	// again. Put back before that tick, it would never have been
	// deactivated.
	signal_watch deactivated(t, "deactivate");
	host->set_output(nullptr);
	ASSERT_TRUE(deactivated.wait(10s)) << "the transition was not deactivated";
	begin_manual_switch(t);
	EXPECT_TRUE(shows_placeholder(frame_at(t, 0.6f)));
}

// The property sheet's controls; how it follows the picked clip is the
// settings tests' part.
TEST_F(transition_test, property_sheet_has_its_controls)
{
	obs_source_t *t = make_transition("");
	obs_properties_t *props = obs_source_properties(t);
	ASSERT_NE(props, nullptr);
	obs_property_t *path = obs_properties_get(props, "quorvelPath");
	obs_property_t *hw = obs_properties_get(props, "hw_decode");
	obs_property_t *cut = obs_properties_get(props, "cutFrame");
	ASSERT_TRUE(path && hw && cut);
	EXPECT_EQ(obs_property_path_type(path), OBS_PATH_FILE);
	EXPECT_EQ(obs_property_get_type(hw), OBS_PROPERTY_BOOL);
	EXPECT_EQ(obs_property_int_type(cut), OBS_NUMBER_SLIDER);
	obs_properties_destroy(props);
}

} // namespace
