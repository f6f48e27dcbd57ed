// The sound settings as the module reads them: defaults that sound as the
// transition always did, and values out of range taken as the defaults.

#include "quorvel-sound-settings.h"
#include "settings-keys.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lets data_ptr drop its libobs reference on every way out of a test, a failed ASSERT included.
struct data_releaser {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using data_ptr = std::unique_ptr<obs_data_t, data_releaser>;

data_ptr defaults()
{
	data_ptr settings(obs_data_create());
	set_sound_defaults(settings.get());
	return settings;
}

TEST(sound_settings, defaults_keep_the_clip_silent_and_cross_fade_the_scenes)
{
	for (bool with_defaults : {true, false}) {
		SCOPED_TRACE(with_defaults ? "defaults set" : "no defaults, no keys");
		// The bare object holds neither values nor defaults, so libobs getters give false or 0 for
		// its keys, and the reader must still arrive at a silent clip, a cross-fade and no
		// monitoring.
		data_ptr settings = with_defaults ? defaults() : data_ptr(obs_data_create());
		sound_settings sound = read_sound_settings(settings.get());
		EXPECT_FALSE(sound.play_clip);
		EXPECT_EQ(sound.fade, scene_fade::cross_fade);
		EXPECT_EQ(sound.monitoring, OBS_MONITORING_TYPE_NONE);
		// Without a default the volume key reads as 0, which is a valid volume of its own, so 1.0
		// is expected only once the defaults are set.
		if (with_defaults) {
			EXPECT_FLOAT_EQ(sound.volume, 1.0f);
		}
	}
}

struct read_case {
	long long volume, monitoring, fade;
	float want_volume;
	obs_monitoring_type want_monitoring;
	scene_fade want_fade;
};

TEST(sound_settings, values_are_read_and_those_out_of_range_fall_back)
{
	// Volume is a percentage, so 40 becomes 0.4. Beyond its range it stops at the nearer end: 250
	// gives 1.0 and -5 gives 0.0. Monitoring 3 or -1 gives none, and fade 2 or -1 gives the
	// cross-fade.
	const read_case cases[] = {
	    {40, 2, 1, 0.4f, OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT, scene_fade::around_cut},
	    {0, 1, 0, 0.0f, OBS_MONITORING_TYPE_MONITOR_ONLY, scene_fade::cross_fade},
	    {100, 0, 1, 1.0f, OBS_MONITORING_TYPE_NONE, scene_fade::around_cut},
	    {250, 3, 2, 1.0f, OBS_MONITORING_TYPE_NONE, scene_fade::cross_fade},
	    {-5, -1, -1, 0.0f, OBS_MONITORING_TYPE_NONE, scene_fade::cross_fade},
	};
	for (const read_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "volume " << c.volume << " monitoring "
						<< c.monitoring << " fade " << c.fade);
		// A new object for each row keeps one row's values out of the next.
		data_ptr settings = defaults();
		// Clip sound is off by default, so only a stored true shows that the key is read.
		obs_data_set_bool(settings.get(), clip_sound_key, true);
		obs_data_set_int(settings.get(), clip_volume_key, c.volume);
		obs_data_set_int(settings.get(), clip_monitoring_key, c.monitoring);
		obs_data_set_int(settings.get(), scene_fade_key, c.fade);
		sound_settings sound = read_sound_settings(settings.get());
		EXPECT_TRUE(sound.play_clip);
		EXPECT_FLOAT_EQ(sound.volume, c.want_volume);
		EXPECT_EQ(sound.monitoring, c.want_monitoring);
		EXPECT_EQ(sound.fade, c.want_fade);
	}
}

} // namespace
