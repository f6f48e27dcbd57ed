// The arithmetic of which clip picture is due at an output frame and which
// picture a cut at a time falls on, against the exact 128-bit formulas it
// replaces, at the edges of its range.

#include "quorvel-render.h"
#include "quorvel-settings.h"

#include <gtest/gtest.h>

#include <cstdint>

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

} // namespace
