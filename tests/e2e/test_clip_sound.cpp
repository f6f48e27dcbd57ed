// The transition's sound, captured from the host's mix: the clip's own
// sound (when it is to be heard) on the run's timeline at its volume, over
// the scenes' sound, which moves from scene A to scene B by the fade chosen.
//
// Scenes A and B each hold a tone source (400 Hz at 0.3, 700 Hz at 0.2);
// the clip sound_window.mov is silent but for 1 kHz at 0.5 from 0.5 s to
// 1.0 s. Amplitudes are read per 10 ms block, in which every one of the
// three frequencies has whole cycles, so each is measured apart from the
// others.

#include "host-tone.h"
#include "clip-watch.h"

#include <obs.hpp>
#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double tone_a_hz = 400.0;
constexpr double tone_a_level = 0.3;
constexpr double tone_b_hz = 700.0;
constexpr double tone_b_level = 0.2;
constexpr double clip_hz = 1000.0;
constexpr double clip_level = 0.5;
constexpr uint64_t ms = 1000000;
constexpr uint64_t block_ns = 10 * ms;
// sound_window.mov: 45 pictures at 30 fps, the tone from 0.5 s to 1.0 s.
constexpr uint64_t clip_ns = 1500 * ms;
constexpr uint64_t tone_from_ns = 500 * ms;
constexpr uint64_t tone_to_ns = 1000 * ms;
// What counts as silence of a frequency in a block.
constexpr double silent = 0.01;

struct clip_sound_options {
	bool play = false;
	int volume = 100;
	int monitoring = OBS_MONITORING_TYPE_NONE;
	int fade = 0;
	long long cut_frame = 1;
	bool write_sound_keys = true; // false: settings as saved before they existed
	const char *clip = "sound_window.mov";
	bool preload = false; // played from the clip store
};

// One automatic switch from A to B, with the mix captured from a while
// before it to a while after it.
struct recorded_run {
	uint64_t start_ns = 0;      // the run's first output frame
	uint64_t transition_ns = 0; // when the switch was started
	quorvel_host::captured_sound sound;

	double at(double hz, uint64_t from, uint64_t to = 0) const
	{
		return sound.amplitude(hz, start_ns + from, start_ns + (to ? to : from + block_ns));
	}
	double before(double hz, uint64_t lead) const
	{
		return sound.amplitude(hz, start_ns - lead, start_ns - lead + block_ns);
	}
};

class clip_sound_test : public module_test {
      protected:
	void SetUp() override
	{
		module_test::SetUp();
		if (HasFatalFailure())
			return;
		// Sound is all these tests look at.
		host->stop_capture();
		quorvel_host::register_tone_source();
		scene_a = make_scene("sound A", fixtures::scene_a_argb, tone_a_hz, tone_a_level);
		scene_b = make_scene("sound B", fixtures::scene_b_argb, tone_b_hz, tone_b_level);
		ASSERT_TRUE(scene_a && scene_b);
	}

	void TearDown() override
	{
		capture.stop();
		module_test::TearDown();
	}

	// A scene holding a colour and a tone; the caller's reference.
	obs_source_t *make_scene(const char *name, uint32_t argb, double hz, double level)
	{
		obs_scene_t *scene = obs_scene_create_private(name);
		OBSSourceAutoRelease colour = host->create_color_source(name, argb);
		OBSSourceAutoRelease tone = quorvel_host::create_tone_source(name, hz, level);
		if (!scene || !colour || !tone)
			return nullptr;
		obs_scene_add(scene, colour);
		obs_scene_add(scene, tone);
		return obs_scene_get_source(scene);
	}

	obs_source_t *make_sound_transition(const clip_sound_options &o)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", fixtures::clip(o.clip).c_str());
		obs_data_set_int(settings, "cutFrame", o.cut_frame);
		obs_data_set_bool(settings, "hw_decode", false);
		if (o.write_sound_keys) {
			obs_data_set_bool(settings, "clipSound", o.play);
			obs_data_set_int(settings, "clipSoundVolume", o.volume);
			obs_data_set_int(settings, "clipSoundMonitoring", o.monitoring);
			obs_data_set_int(settings, "sceneSoundFade", o.fade);
		}
		obs_data_set_bool(settings, "preloadClip", o.preload);
		return make_transition_with(settings);
	}

	// Plays one switch and captures the mix from 300 ms before its first
	// frame to 500 ms after its end. With after_a_frame the switch starts
	// right after an output frame.
	recorded_run record(obs_source_t *t, bool after_a_frame = false)
	{
		recorded_run run;
		EXPECT_TRUE(wait_until_ready(t));
		host->clear_logs();
		clip_watch::render_log renders(t);
		host->set_transition_source(t, scene_a);
		host->set_output(t);
		capture.start();
		// Scene A's tone settles on the output first.
		EXPECT_TRUE(capture.wait_until(os_gettime_ns() + 400 * ms, 10s));
		if (after_a_frame) {
			host->start_capture();
			quorvel_host::captured_frame frame;
			EXPECT_TRUE(host->next_frame(&frame, 10s));
			host->stop_capture();
		}
		run.transition_ns = os_gettime_ns();
		EXPECT_TRUE(host->start_transition(t, scene_b, false, 1000));
		run.start_ns = renders.first_frame_time(10s);
		EXPECT_NE(run.start_ns, 0u) << "the switch never rendered";
		EXPECT_TRUE(capture.wait_until(run.start_ns + clip_ns + 500 * ms, 20s));
		capture.stop();
		host->set_output(nullptr);
		run.sound = capture.take();
		return run;
	}

	quorvel_host::sound_capture capture;
};

// Checks the 1 kHz of the clip block by block over the whole capture: the
// expected amplitude inside the tone's window of the run, silence outside.
void expect_clip_tone(const recorded_run &run, double expected)
{
	int checked = 0;
	for (uint64_t at = 0; at + block_ns <= clip_ns + 400 * ms; at += block_ns) {
		double amplitude = run.at(clip_hz, at);
		ASSERT_GE(amplitude, 0.0) << "no sound captured at " << at / ms << " ms";
		bool inside = at >= tone_from_ns && at + block_ns <= tone_to_ns;
		double want = inside ? expected : 0.0;
		EXPECT_NEAR(amplitude, want, silent + 0.04 * want)
		    << "1 kHz in the run's block at " << at / ms << " ms";
		checked++;
	}
	EXPECT_GT(checked, 150);
	for (uint64_t lead = 300 * ms; lead >= block_ns; lead -= block_ns)
		EXPECT_LT(run.before(clip_hz, lead), silent) << lead / ms << " ms before the run";
}

struct sound_case {
	const char *name;
	clip_sound_options options;
	double clip_amplitude; // of the 1 kHz in the output
};

void PrintTo(const sound_case &c, std::ostream *os)
{
	*os << c.name;
}

class clip_sound_cases : public clip_sound_test, public testing::WithParamInterface<sound_case> {};

// The clip's sound is heard in its window of the run at its volume, or not
// at all; the scenes' tones are there beside it.
TEST_P(clip_sound_cases, heard_in_its_window_at_its_volume)
{
	const sound_case &c = GetParam();
	obs_source_t *t = make_sound_transition(c.options);
	ASSERT_TRUE(t);
	recorded_run run = record(t);
	ASSERT_NE(run.start_ns, 0u);

	expect_clip_tone(run, c.clip_amplitude);
	EXPECT_NEAR(run.before(tone_a_hz, 100 * ms), tone_a_level, 0.01) << "scene A before";
	EXPECT_LT(run.before(tone_b_hz, 100 * ms), silent) << "scene B before";
	EXPECT_NEAR(run.at(tone_b_hz, clip_ns + 200 * ms), tone_b_level, 0.01) << "scene B after";
	EXPECT_LT(run.at(tone_a_hz, clip_ns + 200 * ms), silent) << "scene A after";
	// The run's playback has ended: each of its decoders said so. The clip's
	// sound is decoded only when it is played; preloaded, nothing is. The
	// next run's standby, opened during the run, may reach the end of a
	// clip this short too: it decodes pictures until it holds the sound
	// that goes with its first ones, so only when the sound is played.
	size_t decoders = c.options.preload ? 0u : c.options.play ? 2u : 1u;
	size_t standby = c.options.play && !c.options.preload ? 1u : 0u;
	size_t ended = host->count_logs("refresh timer stopping; eof");
	EXPECT_GE(ended, decoders);
	EXPECT_LE(ended, decoders + standby);
}

clip_sound_options sound_options(bool play, int volume, int monitoring)
{
	clip_sound_options o;
	o.play = play;
	o.volume = volume;
	o.monitoring = monitoring;
	return o;
}

clip_sound_options preloaded(clip_sound_options o)
{
	o.preload = true;
	return o;
}

clip_sound_options saved_before_sound_settings()
{
	clip_sound_options o;
	o.write_sound_keys = false;
	return o;
}

const sound_case sound_cases[] = {
    {"saved_before_sound_settings", saved_before_sound_settings(), 0.0},
    {"off", sound_options(false, 100, OBS_MONITORING_TYPE_NONE), 0.0},
    {"full_volume", sound_options(true, 100, OBS_MONITORING_TYPE_NONE), clip_level},
    {"volume_40", sound_options(true, 40, OBS_MONITORING_TYPE_NONE), 0.4 * clip_level},
    {"monitor_only", sound_options(true, 100, OBS_MONITORING_TYPE_MONITOR_ONLY), 0.0},
    {"monitor_and_output", sound_options(true, 100, OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT),
     clip_level},
    {"full_volume_preloaded", preloaded(sound_options(true, 100, OBS_MONITORING_TYPE_NONE)),
     clip_level},
    {"volume_40_preloaded", preloaded(sound_options(true, 40, OBS_MONITORING_TYPE_NONE)),
     0.4 * clip_level},
    {"off_preloaded", preloaded(sound_options(false, 100, OBS_MONITORING_TYPE_NONE)), 0.0},
};

INSTANTIATE_TEST_SUITE_P(cases, clip_sound_cases, testing::ValuesIn(sound_cases),
			 [](const testing::TestParamInfo<sound_case> &info) {
				 return std::string(info.param.name);
			 });

// The property sheet's "Sound" group, its English texts from the locale,
// and defaults that leave a saved transition sounding as it did.
TEST_F(clip_sound_test, sheet_offers_the_sound_group_with_todays_defaults)
{
	obs_properties_t *props = obs_get_source_properties("quorvel_transition");
	ASSERT_TRUE(props);
	obs_property_t *group = obs_properties_get(props, "soundGroup");
	ASSERT_TRUE(group);
	EXPECT_STREQ(obs_property_description(group), "Sound");
	obs_properties_t *sound = obs_property_group_content(group);
	const std::pair<const char *, const char *> labels[] = {
	    {"clipSound", "Play the clip's sound"},
	    {"clipSoundVolume", "Volume of the clip's sound"},
	    {"sceneSoundFade", "Scenes' sound"},
	};
	for (const auto &[key, label] : labels) {
		obs_property_t *p = obs_properties_get(sound, key);
		ASSERT_TRUE(p) << key;
		EXPECT_STREQ(obs_property_description(p), label);
	}
	// Monitoring is offered as the host offers it for sources.
	obs_property_t *monitoring = obs_properties_get(sound, "clipSoundMonitoring");
	EXPECT_EQ(monitoring != nullptr, obs_audio_monitoring_available());
	if (monitoring) {
		ASSERT_EQ(obs_property_list_item_count(monitoring), 3u);
		EXPECT_STREQ(obs_property_list_item_name(monitoring, 1),
			     "Monitor Only (mute output)");
	}

	OBSDataAutoRelease defaults = obs_get_source_defaults("quorvel_transition");
	EXPECT_FALSE(obs_data_get_bool(defaults, "clipSound"));
	EXPECT_EQ(obs_data_get_int(defaults, "clipSoundVolume"), 100);
	EXPECT_EQ(obs_data_get_int(defaults, "clipSoundMonitoring"), OBS_MONITORING_TYPE_NONE);
	EXPECT_EQ(obs_data_get_int(defaults, "sceneSoundFade"), 0);

	// The volume is shown only while the clip's sound is played.
	obs_property_t *play = obs_properties_get(sound, "clipSound");
	obs_property_t *volume = obs_properties_get(sound, "clipSoundVolume");
	for (bool on : {true, false}) {
		obs_data_set_bool(defaults, "clipSound", on);
		obs_property_modified(play, defaults);
		EXPECT_EQ(obs_property_visible(volume), on);
	}
	obs_properties_destroy(props);
}

// A clip with compressed sound (Opus, which starts with samples the decoder
// drops): its 440 Hz sine of 0.8 s is heard from the run's first frame on
// (its last 50 ms, which the encoder blurs, are left out).
// Read per 50 ms, in which 400, 440 and 700 Hz all have whole cycles.
TEST_F(clip_sound_test, compressed_sound_is_heard_from_the_runs_first_frame)
{
	clip_sound_options o;
	o.play = true;
	o.clip = "index_vp9_alpha_audio.webm";
	obs_source_t *t = make_sound_transition(o);
	ASSERT_TRUE(t);
	recorded_run run = record(t);
	ASSERT_NE(run.start_ns, 0u);
	const uint64_t span = 50 * ms;
	const double level = 0.125; // lavfi's sine
	for (uint64_t at = 0; at + span <= 750 * ms; at += span)
		EXPECT_NEAR(run.at(440.0, at, at + span), level, 0.1 * level) << at / ms << " ms";
	for (uint64_t at = 850 * ms; at + span <= 1300 * ms; at += span)
		EXPECT_LT(run.at(440.0, at, at + span), silent) << at / ms << " ms";
	EXPECT_LT(run.sound.amplitude(440.0, run.start_ns - 200 * ms, run.start_ns - 150 * ms),
		  silent);
}

// The host may end a switch's sound before its picture: on a slow output
// the frame that ends the switch comes up to a frame interval after its
// end, while the sound's ticks past the end are mixed already. Scene A must
// not come back then: after the end only scene B is heard.
class clip_sound_slow_output : public clip_sound_test {
      protected:
	void SetUp() override
	{
		options.fps_num = 10;
		clip_sound_test::SetUp();
	}
};

TEST_F(clip_sound_slow_output, old_scene_stays_silent_once_the_switch_ends)
{
	obs_source_t *t = make_sound_transition({});
	ASSERT_TRUE(t);
	// Started just after a frame, the switch's last frame comes about
	// 100 ms after its end.
	recorded_run run = record(t, true);
	ASSERT_NE(run.start_ns, 0u);
	uint64_t end = run.transition_ns + clip_ns;
	for (uint64_t at = end + block_ns; at < end + 400 * ms; at += block_ns) {
		double a = run.sound.amplitude(tone_a_hz, at, at + block_ns);
		double b = run.sound.amplitude(tone_b_hz, at, at + block_ns);
		ASSERT_GE(a, 0.0) << "no sound captured";
		EXPECT_LT(a, silent) << "scene A " << (at - end) / ms << " ms after the end";
		EXPECT_NEAR(b, tone_b_level, 0.01) << "scene B " << (at - end) / ms << " ms after";
	}
}

// How the scenes' sound moves, measured block by block against the weights
// of the fade chosen, with the switch's progress t counted from its start.
struct fade_case {
	const char *name;
	int fade;
	long long cut_frame;
	bool write_sound_keys = true; // false: settings as saved before they existed
};

void PrintTo(const fade_case &c, std::ostream *os)
{
	*os << c.name;
}

class scene_fades : public clip_sound_test, public testing::WithParamInterface<fade_case> {};

// The weights of scene A and scene B at progress t.
std::pair<double, double> fade_weights(const fade_case &c, double t)
{
	if (c.fade == 0)
		return {1.0 - t, t};
	// The cut-frame-th picture starts at (cut_frame - 1) / 30 s of 1.5 s.
	double cut = double(c.cut_frame - 1) / 30.0 / 1.5;
	double a = t >= cut ? 0.0 : 1.0 - t / cut;
	double b = t < cut ? 0.0 : cut < 1.0 ? (t - cut) / (1.0 - cut) : 1.0;
	return {a, b};
}

TEST_P(scene_fades, follow_the_chosen_fade)
{
	const fade_case &c = GetParam();
	clip_sound_options o;
	o.fade = c.fade;
	o.cut_frame = c.cut_frame;
	o.write_sound_keys = c.write_sound_keys;
	obs_source_t *t = make_sound_transition(o);
	ASSERT_TRUE(t);
	recorded_run run = record(t);
	ASSERT_NE(run.start_ns, 0u);

	// The host counts the switch's progress from its start.
	uint64_t begin = run.transition_ns;
	for (uint64_t at = 0; at + block_ns <= clip_ns; at += block_ns) {
		uint64_t from = begin + at;
		double progress = (double(at) + 0.5 * block_ns) / double(clip_ns);
		auto [a, b] = fade_weights(c, progress);
		double got_a = run.sound.amplitude(tone_a_hz, from, from + block_ns);
		double got_b = run.sound.amplitude(tone_b_hz, from, from + block_ns);
		ASSERT_GE(got_a, 0.0) << "no sound captured";
		EXPECT_NEAR(got_a, tone_a_level * a, 0.01) << "scene A at t = " << progress;
		EXPECT_NEAR(got_b, tone_b_level * b, 0.01) << "scene B at t = " << progress;
	}
}

const fade_case fade_cases[] = {
    {"cross_fade", 0, 16},
    {"saved_before_sound_settings", 0, 16, false},
    {"around_cut_at_picture_16", 1, 16},
    {"around_cut_at_picture_1", 1, 1},
    {"around_cut_at_the_last_picture", 1, 45},
};

INSTANTIATE_TEST_SUITE_P(cases, scene_fades, testing::ValuesIn(fade_cases),
			 [](const testing::TestParamInfo<fade_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
