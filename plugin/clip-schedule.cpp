// The schedule of a clip of variable frame rate (see clip-schedule.h).
//
// All comparisons are exact: times are whole time-base units, and the
// products of rates and time bases (at most 2^31 by 2^32) go through
// av_rescale_rnd, which keeps them in 128 bits.

#include "clip-schedule.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace {

// Timestamps this far from 0 are no timeline: their differences and
// doublings would not fit.
constexpr int64_t timestamp_limit = INT64_MAX / 4;

bool valid(AVRational q)
{
	return q.num > 0 && q.den > 0;
}

bool usable(int64_t pts)
{
	return pts != AV_NOPTS_VALUE && pts > -timestamp_limit && pts < timestamp_limit;
}

// Whether a picture d units after the first is within one unit of the i-th
// step of q = step_num / step_den units: |d - iq| <= 1, that is
// floor(iq) >= d - 1 and ceil(iq) <= d + 1.
bool on_step(int64_t d, int64_t i, int64_t step_num, int64_t step_den)
{
	int64_t low = av_rescale_rnd(i, step_num, step_den, AV_ROUND_DOWN);
	int64_t high = av_rescale_rnd(i, step_num, step_den, AV_ROUND_UP);
	// INT64_MIN: the place does not fit.
	return low != INT64_MIN && high != INT64_MIN && low >= d - 1 && high <= d + 1;
}

// The interval before the last picture that moved on: how long the last
// picture lasts (containers state it unreliably, reordered streams
// especially). 0 when no picture moved on.
int64_t last_interval(const std::vector<int64_t> &starts)
{
	for (size_t i = starts.size() - 1; i > 0; i--) {
		if (starts[i] > starts[i - 1])
			return starts[i] - starts[i - 1];
	}
	return 0;
}

} // namespace

bool timestamps_keep_rate(const std::vector<int64_t> &pts, AVRational time_base, AVRational rate)
{
	if (pts.empty() || !valid(time_base) || !valid(rate) || !usable(pts[0]))
		return false;
	// One picture interval in time-base units: rate.den * tb.den / (rate.num * tb.num).
	int64_t step_num = int64_t(rate.den) * time_base.den;
	int64_t step_den = int64_t(rate.num) * time_base.num;
	for (size_t i = 1; i < pts.size(); i++) {
		if (!usable(pts[i]) || !on_step(pts[i] - pts[0], int64_t(i), step_num, step_den))
			return false;
	}
	return true;
}

clip_schedule_ptr make_clip_schedule(const std::vector<int64_t> &pts, AVRational time_base)
{
	if (pts.size() < 2 || !valid(time_base) || !usable(pts[0]))
		return nullptr;
	auto schedule = std::make_shared<clip_schedule>();
	schedule->time_base = time_base;
	schedule->starts.reserve(pts.size() + 1);
	for (size_t i = 0; i < pts.size(); i++) {
		if (!usable(pts[i]) || (i > 0 && pts[i] < pts[i - 1]))
			return nullptr;
		schedule->starts.push_back(pts[i] - pts[0]);
	}
	int64_t last = last_interval(schedule->starts);
	if (last <= 0)
		return nullptr;
	schedule->starts.push_back(schedule->starts.back() + last);
	return schedule;
}

clip_schedule_ptr schedule_of_clip(const std::vector<int64_t> &pts, AVRational time_base,
				   AVRational rate)
{
	if (timestamps_keep_rate(pts, time_base, rate))
		return nullptr;
	return make_clip_schedule(pts, time_base);
}

uint64_t schedule_pictures(const clip_schedule &schedule)
{
	return schedule.starts.empty() ? 0 : uint64_t(schedule.starts.size() - 1);
}

uint64_t schedule_due_picture(const clip_schedule &schedule, uint64_t k, uint32_t out_num,
			      uint32_t out_den)
{
	if (!out_num || !out_den || schedule.starts.empty())
		return 1;
	uint64_t past = uint64_t(schedule.starts.size());
	if (k > uint64_t(INT64_MAX / 2))
		return past;
	// The frame's time in units is x = k * out_den * tb.den / (out_num *
	// tb.num); a picture at t has started when t <= x + 1/2, that is when
	// 2t - 1 <= floor(2x), or t <= floor((floor(2x) + 1) / 2).
	const AVRational tb = schedule.time_base;
	int64_t twice = av_rescale_rnd(int64_t(2 * k), int64_t(out_den) * tb.den,
				       int64_t(out_num) * tb.num, AV_ROUND_DOWN);
	if (twice < 0) // INT64_MIN: past any timestamp
		return past;
	int64_t limit = twice / 2 + (twice & 1);
	auto started = std::upper_bound(schedule.starts.begin(), schedule.starts.end(), limit);
	return uint64_t(started - schedule.starts.begin());
}

int64_t schedule_length_ms(const clip_schedule &schedule)
{
	if (schedule.starts.empty())
		return -1;
	const AVRational tb = schedule.time_base;
	int64_t ms =
	    av_rescale_rnd(schedule.starts.back(), int64_t(tb.num) * 1000, tb.den, AV_ROUND_UP);
	return ms < 0 ? -1 : ms;
}

uint64_t schedule_cut_at_time(const clip_schedule &schedule, int64_t time_ms)
{
	uint64_t pictures = schedule_pictures(schedule);
	if (time_ms <= 0)
		return 1;
	// A time typed in milliseconds is compared with the timestamps as they
	// are: pictures start before it when t * tb < time_ms / 1000, that is
	// when t < ceil(time_ms * tb.den / (1000 * tb.num)).
	const AVRational tb = schedule.time_base;
	int64_t bound = av_rescale_rnd(time_ms, tb.den, int64_t(1000) * tb.num, AV_ROUND_UP);
	if (bound < 0)
		return pictures + 1;
	auto last = schedule.starts.begin() + int64_t(pictures);
	uint64_t before = uint64_t(std::lower_bound(schedule.starts.begin(), last, bound) -
				   schedule.starts.begin());
	return before < pictures ? before + 1 : pictures + 1;
}
