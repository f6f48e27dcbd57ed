// Hundreds of switches in a row in the real host, with updates, deactivates
// and destroys at random moments in between, with and without track mattes: every frame drawn keeps
// the scene under the clip right, no thread is left behind, nothing leaks (libobs's count at
// TearDown), and afterwards a clean run is still exact.

#include "clip-watch.h"

#include <obs.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

class stress : public watching_test {
      protected:
	// Every clip picture read back in a frame must sit on the scene that
	// the cut frame asks for.
	void check_frames()
	{
		for (const quorvel_host::captured_frame &f : host->take_frames()) {
			int index = clip_index_of(f);
			if (index < 0)
				continue;
			pictures_seen++;
			// A run that got to its last picture.
			if (index == 23 && last_index != 23)
				runs_to_the_end++;
			last_index = index;
			int scene = scene_of(f);
			int wanted = index + 1 >= cut_frame ? 'B' : 'A';
			if (index >= 24 || scene != wanted) {
				if (wrong_frames++ < 10)
					ADD_FAILURE() << "picture " << index << " drawn over scene "
						      << char(scene ? scene : '?');
			}
		}
	}

	// A clip's settings. The clip with its track matte beside it always
	// plays with it, the others with a matte file when asked. Either matte
	// is a wipe that puts the new scene under the point read back (the
	// picture's middle) from the cut frame's picture on, as the cut does.
	// The layout is always given: an update merges into the settings
	// before, so a layout left out would stay from an earlier clip.
	obs_data_t *settings_for(const std::string &clip, bool hw_decode, bool matte_file,
				 bool preload = false)
	{
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", clip.c_str());
		obs_data_set_int(settings, "cutFrame", cut_frame);
		obs_data_set_bool(settings, "hw_decode", hw_decode);
		obs_data_set_bool(settings, "preloadClip", preload);
		obs_data_set_string(settings, "matteLayout", "off");
		if (clip == fixtures::clip("matte_beside.webm")) {
			obs_data_set_string(settings, "matteLayout", "beside");
		} else if (matte_file) {
			obs_data_set_string(settings, "matteLayout", "file");
			obs_data_set_string(settings, "mattePath",
					    fixtures::clip("matte_wipe.mp4").c_str());
		}
		return settings;
	}

	void update(obs_source_t *t, const std::string &clip, bool hw_decode,
		    bool matte_file = false, bool preload = false)
	{
		OBSDataAutoRelease settings = settings_for(clip, hw_decode, matte_file, preload);
		obs_source_update(t, settings);
	}

	obs_source_t *create(const std::string &clip, bool hw_decode, bool matte_file,
			     bool preload = false)
	{
		OBSDataAutoRelease settings = settings_for(clip, hw_decode, matte_file, preload);
		return make_transition_with(settings);
	}

	// The host drops the transition in one of two orders: taken off the
	// output first, or released while the output still holds it, so that
	// the output's release is the last one.
	void destroy(obs_source_t *t, bool output_holds_last)
	{
		if (!output_holds_last) {
			release_transition(t);
			return;
		}
		// Dropping the entry releases the test's reference.
		std::erase(transitions, t);
		host->set_output(nullptr);
	}

	// Picture 13: the matte wipes pass the picture's middle there.
	const int cut_frame = 13;
	int pictures_seen = 0;
	int runs_to_the_end = 0;
	int last_index = -1;
	int wrong_frames = 0;
};

TEST_F(stress, five_hundred_switches_with_updates_deactivates_and_destroys)
{
	// Clips with the index strip, one without pictures that can be drawn and
	// one that is no clip at all (the placeholder).
	const std::vector<std::string> clips = {
	    fixtures::clip("index_vp9_alpha.webm"),       fixtures::clip("index_alpha.mov"),
	    fixtures::clip("index_vp9_alpha_audio.webm"), fixtures::clip("huge_frame_count.avi"),
	    fixtures::clip("oversize_20000x8.mkv"),       fixtures::clip("text.mp4"),
	    fixtures::clip("matte_beside.webm"),
	};
	std::mt19937 random(20261222);
	auto chance = [&random](int percent) { return int(random() % 100) < percent; };
	// Preloading and the transition beside draw on a sequence of their
	// own, so the switches keep theirs.
	std::mt19937 other(20270102);
	auto other_chance = [&other](int percent) { return int(other() % 100) < percent; };
	auto pick_clip = [&] { return clips[random() % clips.size()]; };

	watchdog guard("500 switches", 400s);
	// Threads that the host, the first playback and the clip store start
	// once and keep.
	{
		preload = true;
		obs_source_t *t = make_transition(clips[0], cut_frame);
		preload = false;
		ASSERT_TRUE(wait_until_ready(t));
		SCOPED_TRACE("the first, preloaded run");
		expect_frame_exact_run(watch_switch(t), 24, cut_frame);
		release_transition(t);
		obs_wait_for_destroy_queue();
		host->take_frames();
	}
	const int baseline_threads = fixtures::thread_count();

	auto start = std::chrono::steady_clock::now();
	obs_source_t *t = make_transition(clips[0], cut_frame);
	begin_manual_switch(t);
	// A transition beside it, never shown, that now and then preloads the
	// same files: the two share the store's entries.
	obs_source_t *beside = create(clips[0], false, false, true);
	ASSERT_NE(beside, nullptr);
	int updates = 0, deactivates = 0, destroys = 0, host_switches = 0, long_gaps = 0;

	for (int i = 0; i < 500; i++) {
		if (chance(10)) {
			std::string clip = pick_clip();
			update(t, clip, chance(30), chance(30), other_chance(40));
			if (other_chance(50))
				update(beside, clip, false, false, other_chance(70));
			updates++;
		}
		if (other_chance(2)) {
			release_transition(beside);
			host->set_output(t);
			beside =
			    create(clips[other() % clips.size()], false, false, other_chance(70));
			ASSERT_NE(beside, nullptr);
		}
		if (chance(6)) {
			host->set_output(nullptr);
			std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
			host->set_output(t);
			deactivates++;
		}
		if (chance(5)) {
			destroy(t, chance(50));
			t = create(pick_clip(), chance(30), chance(30), other_chance(40));
			ASSERT_NE(t, nullptr);
			begin_manual_switch(t);
			destroys++;
		} else if (chance(8)) {
			// The switch ends (t = 1) and the host starts the next one.
			host->set_manual_time(t, 1.0f);
			std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
			host->set_transition_source(t, scene_a);
			ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
			host_switches++;
		}

		// A new run: t forward for at least one rendered frame, then back.
		quorvel_host::captured_frame rendered;
		host->set_manual_time(t, 0.6f + float(random() % 390) / 1000.0f);
		ASSERT_TRUE(host->next_frame(&rendered, 10s));
		host->set_manual_time(t, float(random() % 500) / 1000.0f);

		if (chance(4)) {
			// Now and then a run gets to play to its end.
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(300 + random() % 700));
			long_gaps++;
		} else {
			std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
		}
		check_frames();
	}
	double elapsed =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	RecordProperty("seconds", std::to_string(elapsed));
	RecordProperty("pictures_checked", pictures_seen);
	RecordProperty("updates", updates);
	RecordProperty("deactivates", deactivates);
	RecordProperty("destroys", destroys);
	RecordProperty("host_switches", host_switches);
	RecordProperty("long_gaps", long_gaps);
	RecordProperty("runs_to_the_end", runs_to_the_end);
	EXPECT_LT(elapsed, 240.0) << "500 switches took far too long";
	EXPECT_EQ(wrong_frames, 0);
	// Pictures really were drawn all along, not just the placeholder.
	EXPECT_GT(pictures_seen, 200);

	// Still exact afterwards: settle on a known clip, wait until its next
	// run is ready, then start a clean one.
	frame_at(t, 0.9f);
	{
		OBSDataAutoRelease settings = settings_for(clips[0], false, false);
		update_held_switch(t, settings);
	}
	{
		SCOPED_TRACE("a clean run afterwards");
		expect_frame_exact_run(run_at(t, 0.3f), 24, cut_frame);
	}
	{
		OBSDataAutoRelease settings = settings_for(clips[0], false, false, true);
		update_held_switch(t, settings);
	}
	{
		SCOPED_TRACE("a clean preloaded run afterwards");
		expect_frame_exact_run(run_at(t, 0.2f), 24, cut_frame);
	}

	// Every playback thread is gone once the last transition is.
	release_transition(beside);
	release_transition(t);
	obs_wait_for_destroy_queue();
	int threads = fixtures::thread_count();
	for (int i = 0; i < 300 && threads > baseline_threads; i++) {
		std::this_thread::sleep_for(10ms);
		threads = fixtures::thread_count();
	}
	EXPECT_LE(threads, baseline_threads) << "threads left behind";
}

} // namespace
