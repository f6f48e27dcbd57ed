// Preloading in the real host: the module's clip store shared between
// transitions that use one file, freed with its last user, a new entry for a
// file rewritten on disk, the store's limit and damaged clips playing from
// the file, and switches from the store that are frame-exact and decode
// nothing.

#include "clip-watch.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;
namespace fs = std::filesystem;

// What the transition's "quorvel_preload_state" procedure tells.
struct preload_state {
	std::string state;   // "none", "filling", "filled" or "failed"
	long long held = 0;  // bytes the clip's store entry holds
	long long raw = 0;   // its pictures' raw bytes
	long long fills = 0; // fills the module's store has begun
	long long store = 0; // bytes the whole store holds
};

preload_state preload_of(obs_source_t *t)
{
	uint8_t stack[256];
	calldata_t cd;
	calldata_init_fixed(&cd, stack, sizeof(stack));
	proc_handler_call(obs_source_get_proc_handler(t), "quorvel_preload_state", &cd);
	preload_state s;
	const char *state = calldata_string(&cd, "state");
	s.state = state ? state : "";
	s.held = calldata_int(&cd, "held");
	s.raw = calldata_int(&cd, "raw");
	s.fills = calldata_int(&cd, "fills");
	s.store = calldata_int(&cd, "store");
	return s;
}

class preload_test : public watching_test {
      protected:
	void SetUp() override
	{
		preload = true;
		watching_test::SetUp();
		// A transition without preload reads the module's store figures
		// whatever the others do.
		preload = false;
		probe = make_transition("");
		preload = true;
		ASSERT_NE(probe, nullptr);
	}

	// Plays one switch and checks it is frame-exact, every picture drawn
	// coming from the store (stored) or from the file.
	void expect_switch(obs_source_t *t, int pictures, int cut, bool stored)
	{
		ASSERT_TRUE(wait_until_ready(t));
		std::vector<render_log::entry> renders;
		expect_frame_exact_run(watch_switch(t, 0.0f, 4000ms, {}, &renders), pictures, cut);
		long long drawn = 0;
		for (const render_log::entry &e : renders) {
			if (e.picture > 0) {
				EXPECT_EQ(e.stored, stored) << "picture " << e.picture;
				drawn++;
			}
		}
		EXPECT_GT(drawn, 0);
		host->set_output(nullptr);
	}

	// Whether the store comes to hold `bytes` within a few seconds: a
	// released transition goes, with its playbacks, on the host's and the
	// module's own threads.
	bool store_comes_to(long long bytes)
	{
		auto end = std::chrono::steady_clock::now() + 5s;
		while (preload_of(probe).store != bytes) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(10ms);
		}
		return true;
	}

	obs_source_t *probe = nullptr;
};

TEST_F(preload_test, transitions_with_one_file_share_one_entry_filled_once)
{
	long long fills = preload_of(probe).fills;
	long long before = preload_of(probe).store;
	std::string clip = fixtures::clip("index_vp9_alpha.webm");
	obs_source_t *first = make_transition(clip, 12);
	obs_source_t *second = make_transition(clip, 5);
	ASSERT_TRUE(first && second);
	ASSERT_TRUE(wait_until_ready(first));
	ASSERT_TRUE(wait_until_ready(second));

	preload_state a = preload_of(first), b = preload_of(second);
	EXPECT_EQ(a.state, "filled");
	EXPECT_EQ(b.state, "filled");
	EXPECT_EQ(a.fills, fills + 1) << "the file was decoded more than once";
	EXPECT_GT(a.held, 0);
	EXPECT_LT(a.held, a.raw) << "the pictures are kept compressed";
	EXPECT_EQ(a.held, b.held);
	EXPECT_EQ(a.store, before + a.held) << "one copy for both";

	// One changes its clip: the other keeps its pictures and plays them.
	OBSDataAutoRelease other = obs_data_create();
	obs_data_set_string(other, "quorvelPath", fixtures::clip("index_30fps.mov").c_str());
	obs_data_set_bool(other, "preloadClip", true);
	obs_source_update(first, other);
	ASSERT_TRUE(wait_until_ready(first));
	EXPECT_EQ(preload_of(second).state, "filled");
	expect_switch(second, 24, 5, true);

	// Once the last user of the file goes, its entry goes.
	long long with_first = preload_of(first).held;
	release_transition(second);
	EXPECT_TRUE(store_comes_to(before + with_first)) << preload_of(probe).store;
	release_transition(first);
	EXPECT_TRUE(store_comes_to(before)) << preload_of(probe).store;
}

// The sheet offers the setting (off by default) and, once the clip is in
// memory, tells what it takes there, compressed and raw.
TEST_F(preload_test, the_sheet_tells_the_clips_memory)
{
	OBSDataAutoRelease defaults = obs_get_source_defaults("quorvel_transition");
	EXPECT_FALSE(obs_data_get_bool(defaults, "preloadClip"));
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	ASSERT_TRUE(wait_until_ready(t));
	obs_properties_t *props = obs_source_properties(t);
	ASSERT_NE(props, nullptr);
	obs_property_t *box = obs_properties_get(props, "preloadClip");
	ASSERT_NE(box, nullptr);
	EXPECT_STREQ(obs_property_description(box), "Preload the clip into memory");
	obs_property_t *note = obs_properties_get(props, "preloadNote");
	ASSERT_NE(note, nullptr);
	EXPECT_TRUE(obs_property_visible(note));
	std::string text = obs_property_description(note);
	EXPECT_EQ(text.rfind("In memory: ", 0), 0u) << text;
	EXPECT_NE(text.find("uncompressed"), std::string::npos) << text;
	obs_properties_destroy(props);
}

TEST_F(preload_test, a_file_rewritten_on_disk_is_a_new_entry)
{
	fs::path dir = fs::temp_directory_path() / ("quorvel-preload-" + std::to_string(getpid()));
	fs::create_directories(dir);
	fs::path file = dir / "clip.webm";
	fs::copy_file(fixtures::clip("index_vp9_alpha.webm"), file,
		      fs::copy_options::overwrite_existing);
	obs_source_t *old_user = make_transition(file.string(), 12);
	ASSERT_TRUE(wait_until_ready(old_user));
	long long fills = preload_of(old_user).fills;

	// Another clip under the same name: a new entry for a new user, the
	// old user keeps the pictures it had.
	fs::copy_file(fixtures::clip("index_30fps.mov"), file,
		      fs::copy_options::overwrite_existing);
	obs_source_t *new_user = make_transition(file.string(), 12);
	ASSERT_TRUE(wait_until_ready(new_user));
	EXPECT_EQ(preload_of(new_user).fills, fills + 1);
	EXPECT_NE(preload_of(new_user).held, preload_of(old_user).held);
	expect_switch(old_user, 24, 12, true);
	fs::remove_all(dir);
}

TEST_F(preload_test, a_clip_past_the_stores_limit_plays_from_the_file)
{
	setenv("QUORVEL_STORE_LIMIT_MB", "1", 1);
	host->clear_logs();
	obs_source_t *t = make_transition(fixtures::clip("index_prores4444_1080p60.mov"), 12);
	ASSERT_TRUE(wait_until_ready(t, 30s));
	unsetenv("QUORVEL_STORE_LIMIT_MB");
	EXPECT_EQ(preload_of(t).state, "failed");
	EXPECT_EQ(preload_of(t).held, 0);
	EXPECT_EQ(host->count_logs("it plays from the file"), 1u);
	// Played live: a slow build may be late with a clip this heavy, so
	// only the order and the source of what is drawn are judged.
	std::vector<render_log::entry> renders;
	watch_switch(t, 0.0f, 6000ms, {}, &renders);
	long long last = 0;
	for (const render_log::entry &e : renders) {
		if (e.picture == 0)
			continue;
		EXPECT_FALSE(e.stored) << "picture " << e.picture;
		EXPECT_TRUE(last > 0 || e.picture == 1) << "the switch began at " << e.picture;
		EXPECT_GE(e.picture, last);
		last = e.picture;
	}
	EXPECT_GT(last, 1) << "the switch drew no pictures";
}

// A clip cut off part-way keeps the pictures it has: the store holds those,
// and the switch plays them as live playback would.
TEST_F(preload_test, a_clip_damaged_part_way_plays_what_it_has)
{
	obs_source_t *t = make_transition(fixtures::clip("truncated_faststart.mp4"), 1);
	ASSERT_TRUE(wait_until_ready(t));
	long long pictures = setting_int(t, "numberOfFrames");
	ASSERT_GT(pictures, 1);
	EXPECT_EQ(preload_of(t).state, "filled");
	ASSERT_TRUE(wait_until_ready(t));
	std::vector<render_log::entry> renders;
	std::vector<observed> seen = watch_switch(t, 0.0f, 6000ms, {}, &renders);
	long long last = 0;
	for (const render_log::entry &e : renders) {
		if (e.picture > 0) {
			EXPECT_TRUE(e.stored);
			EXPECT_GE(e.picture, last);
			last = e.picture;
		}
	}
	EXPECT_GE(last, pictures - 1) << "the switch stopped short of the pictures stored";
}

// Preload turned on while a switch is held part-way: the next run replays
// the clip from the store, frame-exact.
TEST_F(preload_test, turned_on_during_a_switch_the_next_run_replays)
{
	preload = false;
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);
	frame_at(t, 0.9f);
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath",
			    fixtures::clip("index_vp9_alpha.webm").c_str());
	obs_data_set_int(settings, "cutFrame", 12);
	obs_data_set_bool(settings, "preloadClip", true);
	update_held_switch(t, settings);
	render_log log(t);
	uint64_t before = obs_get_video_frame_time();
	host->set_manual_time(t, 0.2f);
	std::vector<render_log::entry> renders;
	std::vector<observed> seen = watch_new_run(&log, before);
	renders = log.take();
	expect_frame_exact_run(seen, 24, 12);
}

} // namespace
