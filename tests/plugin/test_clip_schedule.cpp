// The probe's schedule of real clips: a clip of variable rate gets one that
// times its pictures in the order they are decoded (B-frames reordered),
// and lasts until its last picture's end; clips of constant rate get none,
// so their pictures stay due at their rate.

#include "clip-probe.h"

#include "fixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/rational.h>
}

#include <cmath>
#include <cstdint>

namespace {

class clip_schedule_probe : public testing::Test {
      protected:
	void SetUp() override { clip_probe_cache_clear(); }
};

TEST_F(clip_schedule_probe, variable_rate_clip_is_timed_by_its_timestamps)
{
	clip_probe probe = probe_clip(fixtures::clip("index_h264_vfr.mp4").c_str());
	ASSERT_EQ(probe.count, 60);
	ASSERT_NE(probe.schedule, nullptr);
	const clip_schedule &schedule = *probe.schedule;
	ASSERT_EQ(schedule_pictures(schedule), 60u);
	// 30 pictures 1/30 s apart, then 30 pictures 1/60 s apart, in
	// presentation order although the stream reorders them; then the
	// end of the last, 1/60 s after it.
	double unit = av_q2d(schedule.time_base);
	ASSERT_EQ(schedule.starts.size(), 61u);
	for (int i = 0; i <= 60; i++) {
		double want = i < 30 ? i / 30.0 : 1.0 + (i - 30) / 60.0;
		EXPECT_LE(std::abs(double(schedule.starts[size_t(i)]) * unit - want), unit)
		    << "picture " << i;
	}
	EXPECT_EQ(clip_duration_ms(uint64_t(probe.count), probe), 1500);
	// Halfway through the 60 fps part.
	EXPECT_EQ(schedule_cut_at_time(schedule, 1250), 46u);
}

TEST_F(clip_schedule_probe, constant_rate_clips_have_none)
{
	struct constant_case {
		const char *clip;
		int64_t duration_ms; // the length from the count and the rate
	};
	const constant_case cases[] = {
	    {"index_30fps.mov", 1000},     {"index_120fps.mov", 1000},
	    {"index_vp9_alpha.webm", 800},  // a 1/1000 time base: rounded timestamps
	    {"h264_bframes.mp4", 2000},     // B-frames
	    {"frames60_ntsc.mp4", 2002},    // 30000/1001
	    {"start_offset.mp4", 1000},     // the first picture at 5 s
	    {"backwards_ts.mkv", 1000},     // timestamps that go back: timed by the rate
	    {"slideshow_10s.mov", 30000},   // 0.1 fps
	    {"huge_frame_count.avi", 800}}; // headers that overstate the count
	for (const constant_case &c : cases) {
		clip_probe probe = probe_clip(fixtures::clip(c.clip).c_str());
		ASSERT_GT(probe.count, 1) << c.clip;
		EXPECT_EQ(probe.schedule, nullptr) << c.clip;
		EXPECT_EQ(clip_duration_ms(uint64_t(probe.count), probe), c.duration_ms) << c.clip;
	}
}

} // namespace
