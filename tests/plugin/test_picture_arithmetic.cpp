// The arithmetic of which clip picture is due at an output frame and which
// picture a cut at a time falls on, against the exact 128-bit formulas it
// replaces, at the edges of its range; and the same for clips of variable
// rate, whose pictures are due at their timestamps.

#include "clip-schedule.h"
#include "quorvel-render.h"
#include "quorvel-settings.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using wide = unsigned __int128;

// floor(k * r / R) + 1, as the due picture was computed before.
uint64_t reference_due(uint64_t k, AVRational r, uint32_t out_num, uint32_t out_den)
{
	wide num = wide(k) * uint64_t(r.num) * out_den;
	wide den = wide(uint64_t(r.den)) * out_num;
	return uint64_t(num / den) + 1;
}

// ceil(t * r / 1000) + 1, or count + 1 past the last picture's start.
uint64_t reference_cut(int64_t time_ms, AVRational r, uint64_t count)
{
	wide scaled = wide(uint64_t(time_ms)) * uint64_t(r.num);
	wide per_picture = wide(1000) * uint64_t(r.den);
	wide before = (scaled + per_picture - 1) / per_picture;
	return before < count ? uint64_t(before) + 1 : count + 1;
}

struct rates {
	AVRational clip;
	uint32_t out_num, out_den;
};

constexpr rates rate_cases[] = {
    {{30000, 1001}, 60000, 1001},
    {{24, 1}, 60, 1},
    {{60, 1}, 30, 1},
    {{25, 1}, 50, 1},
    {{24000, 1001}, 30, 1},
    {{60000, 1001}, 24000, 1001},
    {{1, 1}, 1, 1},
    {{INT32_MAX, 1}, 1, 1},
    {{1, INT32_MAX}, UINT32_MAX, 1},
    {{INT32_MAX, 1}, 1, UINT32_MAX},
    {{INT32_MAX, INT32_MAX}, UINT32_MAX, UINT32_MAX},
};

// Output frames at picture boundaries (the k where the due picture steps),
// small k, and k so large that only 128-bit products hold them.
constexpr uint64_t frame_cases[] = {0,
				    1,
				    2,
				    3,
				    4,
				    5,
				    59,
				    60,
				    61,
				    1001,
				    1002,
				    2002,
				    3600 * 60,
				    uint64_t(1) << 32,
				    (uint64_t(1) << 33) + 7,
				    uint64_t(1) << 40,
				    uint64_t(1) << 50,
				    uint64_t(1) << 62,
				    uint64_t(INT64_MAX) / 3,
				    uint64_t(INT64_MAX) - 1,
				    uint64_t(INT64_MAX)};

TEST(picture_arithmetic, due_picture_equals_the_exact_quotient)
{
	for (const rates &r : rate_cases) {
		for (uint64_t k : frame_cases) {
			SCOPED_TRACE(testing::Message()
				     << "k " << k << ", clip " << r.clip.num << "/" << r.clip.den
				     << " on " << r.out_num << "/" << r.out_den);
			wide exact = wide(k) * uint64_t(r.clip.num) * r.out_den /
				     (wide(uint64_t(r.clip.den)) * r.out_num);
			uint64_t got = due_picture_at(k, r.clip, r.out_num, r.out_den);
			if (exact <= wide(INT64_MAX))
				EXPECT_EQ(got, reference_due(k, r.clip, r.out_num, r.out_den));
			else // the number does not fit: past any clip, never wrapped
				EXPECT_EQ(got, UINT64_MAX);
		}
	}
	// Every output frame of an hour at the two common pairings.
	for (const rates &r : {rate_cases[0], rate_cases[1]})
		for (uint64_t k = 0; k < 3600 * 60; k++)
			ASSERT_EQ(due_picture_at(k, r.clip, r.out_num, r.out_den),
				  reference_due(k, r.clip, r.out_num, r.out_den))
			    << k;
	// Without both rates every frame shows picture 1.
	EXPECT_EQ(due_picture_at(100, {0, 1}, 60, 1), 1u);
	EXPECT_EQ(due_picture_at(100, {30, 0}, 60, 1), 1u);
	EXPECT_EQ(due_picture_at(100, {30, 1}, 0, 1), 1u);
	EXPECT_EQ(due_picture_at(100, {30, 1}, 60, 0), 1u);
	EXPECT_EQ(due_picture_at(uint64_t(INT64_MAX) + 1, {30, 1}, 60, 1), UINT64_MAX);
}

constexpr AVRational cut_rates[] = {{30, 1},        {30000, 1001},  {24, 1},
				    {60000, 1001},  {25, 1},        {1, 1},
				    {INT32_MAX, 1}, {1, INT32_MAX}, {INT32_MAX, INT32_MAX}};

// Times on picture starts (1000 * i * den / num ms, where whole), a
// millisecond either side, and times so long that the product needs more
// than 64 bits.
TEST(picture_arithmetic, cut_at_a_time_equals_the_exact_ceiling)
{
	const int64_t times[] = {1,
				 2,
				 33,
				 34,
				 41,
				 42,
				 1000,
				 1001,
				 1002,
				 3003,
				 766,
				 767,
				 800,
				 3600000,
				 int64_t(1) << 32,
				 int64_t(1) << 40,
				 int64_t(1) << 53,
				 INT64_MAX / 1000,
				 INT64_MAX / 2,
				 INT64_MAX - 1,
				 INT64_MAX};
	const uint64_t counts[] = {2,
				   24,
				   3600,
				   uint64_t(INT32_MAX),
				   uint64_t(1) << 62,
				   uint64_t(INT64_MAX),
				   UINT64_MAX - 1};
	for (AVRational r : cut_rates)
		for (int64_t t : times)
			for (uint64_t count : counts)
				EXPECT_EQ(cut_frame_at_time(t, r, count),
					  reference_cut(t, r, count))
				    << t << " ms at " << r.num << "/" << r.den << ", " << count
				    << " pictures";
	// Every millisecond of ten minutes at the rates a user meets.
	for (AVRational r : {cut_rates[1], cut_rates[2], cut_rates[3]})
		for (int64_t t = 1; t <= 600000; t++)
			ASSERT_EQ(cut_frame_at_time(t, r, 36000), reference_cut(t, r, 36000))
			    << t << " ms at " << r.num << "/" << r.den;
	// No time, or no rate: the cut is at picture 1.
	EXPECT_EQ(cut_frame_at_time(0, {30, 1}, 24), 1u);
	EXPECT_EQ(cut_frame_at_time(-5, {30, 1}, 24), 1u);
	EXPECT_EQ(cut_frame_at_time(500, {0, 1}, 24), 1u);
	EXPECT_EQ(cut_frame_at_time(500, {30, 0}, 24), 1u);
}

// Timestamps of pictures at exact times (in seconds, as fractions
// num(i) / den), rounded to a time base of 1/units by the given rounding.
std::vector<int64_t> stamps(int pictures, const std::function<int64_t(int)> &num, int64_t den,
			    int64_t units, bool round_down = false)
{
	std::vector<int64_t> pts;
	for (int i = 0; i < pictures; i++) {
		wide scaled = wide(uint64_t(num(i))) * uint64_t(units);
		pts.push_back(
		    int64_t((round_down ? scaled : scaled + uint64_t(den) / 2) / uint64_t(den)));
	}
	return pts;
}

// Constant-rate clips as muxers stamp them (rounded to the nearest unit or
// down, at time bases of WebM, MPEG-TS and MP4) keep to their rate: they get
// no schedule, and so every output frame draws the picture due at the rate
// exactly as before. Were they scheduled, the timestamps would still draw
// the same pictures but in frames that fall within the rounding of a
// picture's time and the half unit the comparison allows.
TEST(picture_arithmetic, constant_rate_clips_keep_the_rate_rule)
{
	std::vector<AVRational> clip_rates = {{24000, 1001}, {30000, 1001}, {60000, 1001}};
	for (int r = 24; r <= 120; r++)
		clip_rates.push_back({r, 1});
	for (AVRational rate : clip_rates) {
		for (int64_t units : {1000, 90000, 15360}) {
			for (bool down : {false, true}) {
				SCOPED_TRACE(testing::Message()
					     << rate.num << "/" << rate.den << " in 1/" << units
					     << (down ? " rounded down" : " rounded"));
				const int pictures = 3 * rate.num / rate.den; // 3 s
				std::vector<int64_t> pts = stamps(
				    pictures, [&](int i) { return int64_t(i) * rate.den; },
				    rate.num, units, down);
				AVRational tb = {1, int(units)};
				ASSERT_TRUE(timestamps_keep_rate(pts, tb, rate));
				ASSERT_EQ(schedule_of_clip(pts, tb, rate), nullptr);

				clip_schedule_ptr forced = make_clip_schedule(pts, tb);
				ASSERT_NE(forced, nullptr);
				ASSERT_EQ(schedule_pictures(*forced), uint64_t(pictures));
				for (uint64_t k = 0; k < uint64_t(pictures) * 3; k++) {
					uint64_t at_rate = std::min(due_picture_at(k, rate, 60, 1),
								    uint64_t(pictures) + 1);
					uint64_t stamped = schedule_due_picture(*forced, k, 60, 1);
					if (stamped == at_rate)
						continue;
					// Only where a picture's true time lies that near
					// the frame's.
					ASSERT_EQ(std::max(stamped, at_rate) -
						      std::min(stamped, at_rate),
						  1u)
					    << "frame " << k;
					uint64_t p = std::max(stamped, at_rate) - 1; // 0-based
					double apart =
					    double(p) * rate.den / rate.num - double(k) / 60;
					EXPECT_LE(std::abs(apart) * double(units), down ? 1.5 : 1.0)
					    << "frame " << k << ": " << stamped << " against "
					    << at_rate;
				}
			}
		}
	}
}

// The shape of the clip fixture of variable rate: 30 pictures at 30 fps,
// then 30 at 60 fps; picture i's time in 1/60 s.
int64_t sixtieths(int i)
{
	return i < 30 ? 2 * i : i + 30;
}

// The picture (1-based) whose time is the last not after frame k's at the
// given output rate, from the exact times; 61 once the last has ended at
// 1.5 s.
uint64_t exact_due(uint64_t k, uint32_t out_num, uint32_t out_den)
{
	// Picture i is at sixtieths(i) / 60 s, frame k at k * out_den / out_num.
	uint64_t due = 0;
	for (int i = 0; i <= 60; i++) {
		int64_t at = i < 60 ? sixtieths(i) : 90;
		if (wide(uint64_t(at)) * out_num <= wide(k) * out_den * 60)
			due = uint64_t(i) + 1;
	}
	return due;
}

struct variable_case {
	int64_t units;                   // the time base, 1/units
	std::vector<uint32_t> out_rates; // num/den pairs
};

// A clip that changes its rate: each output frame draws the last picture
// whose timestamp is not after the frame's time (WebM's 1/1000 rounds the
// 30 fps picture at 66.67 ms to 67 ms, still due at frame 4 of 60 fps), and
// the clip layer is empty once the last picture's interval has passed.
TEST(picture_arithmetic, variable_rate_pictures_are_due_at_their_timestamps)
{
	const variable_case cases[] = {
	    {1000, {60, 1, 30, 1, 50, 1, 24, 1, 144, 1}},
	    {15360, {60, 1, 30, 1, 50, 1, 24, 1, 144, 1}},
	    // NTSC outputs come within 1/60000 s of a picture's time: a fine
	    // time base tells them apart.
	    {90000, {60, 1, 30, 1, 25, 1, 60000, 1001, 30000, 1001, 24000, 1001}},
	};
	for (const variable_case &c : cases) {
		AVRational tb = {1, int(c.units)};
		std::vector<int64_t> pts = stamps(60, sixtieths, 60, c.units);
		// The stream's average rate: 60 pictures in 1.5 s.
		clip_schedule_ptr schedule = schedule_of_clip(pts, tb, {40, 1});
		ASSERT_NE(schedule, nullptr) << "1/" << c.units;
		EXPECT_EQ(schedule_pictures(*schedule), 60u);
		// Up to the last picture's end, as rounded in the time base.
		EXPECT_NEAR(double(schedule_length_ms(*schedule)), 1500.0, 1.0);
		for (size_t r = 0; r + 1 < c.out_rates.size(); r += 2) {
			uint32_t num = c.out_rates[r], den = c.out_rates[r + 1];
			for (uint64_t k = 0; k < 300; k++)
				ASSERT_EQ(schedule_due_picture(*schedule, k, num, den),
					  exact_due(k, num, den))
				    << "frame " << k << " at " << num << "/" << den << " in 1/"
				    << c.units;
		}
		// Today's rule at the average rate would draw pictures well away
		// from their timestamps.
		uint64_t worst = 0;
		for (uint64_t k = 0; k < 90; k++) {
			uint64_t at_rate = due_picture_at(k, {40, 1}, 60, 1);
			uint64_t due = exact_due(k, 60, 1);
			worst = std::max(worst, at_rate > due ? at_rate - due : due - at_rate);
		}
		EXPECT_GE(worst, 6u);
	}
}

// The edges: no output rate, frames so late that no product fits, a cut at
// a time, and timestamps that cannot time a clip.
TEST(picture_arithmetic, variable_rate_edges)
{
	AVRational ms = {1, 1000};
	clip_schedule_ptr schedule = make_clip_schedule({0, 40, 50, 100, 200}, ms);
	ASSERT_NE(schedule, nullptr);
	EXPECT_EQ(schedule_due_picture(*schedule, 5, 0, 1), 1u);
	EXPECT_EQ(schedule_due_picture(*schedule, 5, 60, 0), 1u);
	EXPECT_EQ(schedule_due_picture(*schedule, 0, 60, 1), 1u);
	// The last picture lasts as long as the interval before it (100 ms).
	EXPECT_EQ(schedule_due_picture(*schedule, 17, 60, 1), 5u); // 283 ms
	EXPECT_EQ(schedule_due_picture(*schedule, 18, 60, 1), 6u); // 300 ms: ended
	EXPECT_EQ(schedule_length_ms(*schedule), 300);
	for (uint64_t k :
	     {uint64_t(INT64_MAX / 2) + 1, uint64_t(INT64_MAX), UINT64_MAX, uint64_t(1) << 62})
		EXPECT_EQ(schedule_due_picture(*schedule, k, 1, UINT32_MAX), 6u) << k;
	EXPECT_EQ(schedule_due_picture(*schedule, uint64_t(1) << 40, UINT32_MAX, 1), 6u);

	// The cut: the first picture that starts at or after the time.
	const std::pair<int64_t, uint64_t> cuts[] = {{-5, 1},  {0, 1},   {1, 2},        {40, 2},
						     {41, 3},  {50, 3},  {51, 4},       {200, 5},
						     {201, 6}, {300, 6}, {INT64_MAX, 6}};
	for (auto [time_ms, cut] : cuts)
		EXPECT_EQ(schedule_cut_at_time(*schedule, time_ms), cut) << time_ms << " ms";
	clip_schedule_ptr fine = make_clip_schedule({0, 45, 90, 200}, {1, 90000});
	ASSERT_NE(fine, nullptr);
	EXPECT_EQ(schedule_cut_at_time(*fine, 1), 3u); // 1 ms is 90 units
	EXPECT_EQ(schedule_cut_at_time(*fine, 2), 4u);
	EXPECT_EQ(schedule_cut_at_time(*fine, 3), 5u);

	// The picture that repeats a timestamp wins its time.
	clip_schedule_ptr repeated = make_clip_schedule({0, 0, 20, 40}, ms);
	ASSERT_NE(repeated, nullptr);
	EXPECT_EQ(schedule_due_picture(*repeated, 0, 60, 1), 2u);

	// A picture without a timestamp, timestamps that go back, all equal,
	// too few, or no time base: no schedule, the rate times the clip.
	const std::vector<int64_t> untimed[] = {{0, AV_NOPTS_VALUE, 66},
						{0, 33, 20, 66},
						{5, 5, 5},
						{0},
						{0, INT64_MAX / 2, INT64_MAX}};
	for (const std::vector<int64_t> &pts : untimed)
		EXPECT_EQ(schedule_of_clip(pts, ms, {30, 1}), nullptr) << pts.size();
	EXPECT_EQ(make_clip_schedule({0, 33, 66}, {0, 1}), nullptr);
	// A clip that states no rate but has timestamps is timed by them.
	EXPECT_NE(schedule_of_clip({0, 33, 67}, ms, {0, 0}), nullptr);
	// Starting anywhere: times count from the first picture.
	clip_schedule_ptr offset = schedule_of_clip({5000, 5040, 5050}, ms, {30, 1});
	ASSERT_NE(offset, nullptr);
	EXPECT_EQ(schedule_due_picture(*offset, 3, 60, 1), 3u);
}

} // namespace
