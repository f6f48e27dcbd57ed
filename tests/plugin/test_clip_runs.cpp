// The standby of a transition's next run, without a host: a standby opened
// for settings that newer ones overtook never takes the newer one's place.

#include "clip-runs.h"
#include "quorvel-transition.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Players are made but never opened: the order of installs is what counts.
clip_player_ptr standby_of(quorvel_transition *tr)
{
	clip_state clip;
	clip.loaded = true;
	clip.path = "clip.mp4";
	clip.rate = {25, 1};
	clip.frame_count = 10;
	return open_clip_player(tr, clip, true);
}

// The render thread's standby for the settings it started from can be
// installed after the worker installed the standby of newer settings; the
// next run must still play the newer clip.
TEST(clip_runs, a_standby_installed_late_for_older_settings_is_retired)
{
	quorvel_transition tr{};
	clip_player_ptr newer = standby_of(&tr);
	clip_player_ptr older = standby_of(&tr);
	ASSERT_TRUE(newer && older);
	clip_player *kept = newer.get();

	install_clip_standby(&tr, std::move(newer), 2);
	install_clip_standby(&tr, std::move(older), 1);
	EXPECT_EQ(tr.runs.standby.get(), kept);
	EXPECT_EQ(tr.runs.standby_generation, 2u);

	// Another standby of the same settings, or settings without a clip,
	// take its place.
	clip_player_ptr again = standby_of(&tr);
	clip_player *replacement = again.get();
	install_clip_standby(&tr, std::move(again), 2);
	EXPECT_EQ(tr.runs.standby.get(), replacement);
	install_clip_standby(&tr, nullptr, 3);
	EXPECT_EQ(tr.runs.standby.get(), nullptr);
	EXPECT_EQ(tr.runs.standby_generation, 3u);
}

} // namespace
