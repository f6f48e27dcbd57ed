// Which clip picture each output frame draws: presentation locked to the
// output. The k-th output frame of a run (k from 0) draws picture
// floor(k * r / R) + 1 of a clip of rate r on an output of rate R, so at
// equal rates every picture is drawn in exactly one frame.

#include "clip-watch.h"

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

struct rate_case {
	int clip_fps;
	int output_fps;
};

// Every frame captured from a run's first on, with its place on the run's
// timeline.
struct timed_frame {
	uint64_t k;
	observed shown;
};

class presentation : public watching_test, public testing::WithParamInterface<rate_case> {
      protected:
	void SetUp() override
	{
		module_test::options.fps_num = uint32_t(GetParam().output_fps);
		module_test::SetUp();
	}

	// Plays the clip once; the run's first frame is the first showing a
	// picture.
	std::vector<timed_frame> play(obs_source_t *t)
	{
		std::vector<uint64_t> stamps;
		auto inspect = [&](const quorvel_host::captured_frame &f, const observed &) {
			stamps.push_back(f.timestamp);
		};
		uint64_t before = obs_get_video_frame_time();
		begin_manual_switch(t);
		std::vector<observed> seen = watch_from(before, 6000ms, inspect);
		std::vector<timed_frame> run;
		size_t first = 0;
		while (first < seen.size() && seen[first].index < 0)
			first++;
		double interval_ns = 1e9 / GetParam().output_fps;
		for (size_t i = first; i < seen.size(); i++) {
			double k = double(stamps[i] - stamps[first]) / interval_ns;
			run.push_back({uint64_t(k + 0.5), seen[i]});
		}
		return run;
	}
};

TEST_P(presentation, each_frame_draws_the_picture_due)
{
	rate_case c = GetParam();
	const int pictures = c.clip_fps; // one second
	const int cut = pictures / 2;
	std::string clip =
	    fixtures::clip(("index_" + std::to_string(c.clip_fps) + "fps.mov").c_str());
	obs_source_t *t = make_transition(clip, cut);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), pictures);
	ASSERT_TRUE(wait_until_ready(t));

	std::vector<timed_frame> run = play(t);
	ASSERT_FALSE(run.empty()) << "no clip picture was ever drawn";
	std::vector<int> times_drawn(size_t(pictures), 0);
	uint64_t last_k = 0;
	for (const timed_frame &f : run) {
		int due = int(f.k * uint64_t(c.clip_fps) / uint64_t(c.output_fps)); // 0-based
		SCOPED_TRACE(testing::Message() << "output frame " << f.k << " drew "
						<< f.shown.index << ", due " << due);
		if (due >= pictures) {
			EXPECT_EQ(f.shown.index, -1)
			    << "the clip layer must be empty after the last";
			continue;
		}
		EXPECT_EQ(f.shown.index, due);
		if (f.shown.index >= 0) {
			times_drawn[size_t(f.shown.index)]++;
			EXPECT_EQ(f.shown.scene, f.shown.index + 1 >= cut ? 'B' : 'A');
		}
		EXPECT_TRUE(f.k == 0 || f.k > last_k) << "a frame counted twice";
		last_k = f.k;
	}
	if (c.clip_fps == c.output_fps) {
		for (int i = 0; i < pictures; i++)
			EXPECT_EQ(times_drawn[size_t(i)], 1) << "picture " << i;
	}
	// The last picture due in the run's frames (with a faster clip than the
	// output the pictures between are passed over by design).
	int frames = (pictures * c.output_fps + c.clip_fps - 1) / c.clip_fps;
	int last_due = (frames - 1) * c.clip_fps / c.output_fps;
	EXPECT_GT(times_drawn[size_t(last_due)], 0) << "the last picture due was never drawn";
}

INSTANTIATE_TEST_SUITE_P(rates, presentation,
			 testing::Values(rate_case{24, 60}, rate_case{25, 60}, rate_case{30, 60},
					 rate_case{50, 60}, rate_case{60, 60}, rate_case{120, 60},
					 rate_case{30, 30}),
			 [](const auto &info) {
				 return std::to_string(info.param.clip_fps) + "_on_" +
					std::to_string(info.param.output_fps);
			 });

} // namespace
