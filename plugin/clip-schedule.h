#pragma once

// When each picture of a clip of variable frame rate is due. Phone and
// screen recordings change their rate as they go; their pictures are drawn
// at their own timestamps instead of at a rate.
//
// The rule: in the run's output frame k (at time k / R on an output of rate
// R) the picture due is the last one whose time since the first picture is
// not after k / R. Timestamps are rounded to their stream's time base (a 30
// fps picture at 67 ms in a 1/1000 time base is truly at 66.67 ms, due in
// frame 4 of 60 fps at 66.67 ms), so a picture counts as started when its
// time is at most half a time-base unit after the frame's: the rounding
// moves it by no more. The end of the last picture (its time plus the
// interval before it) is due like a picture after it: from then on the
// clip layer is empty.
//
// A clip whose every picture is within one time-base unit of where its
// stated rate puts it is of constant rate (a muxer that rounds to the
// nearest unit moves a picture by half a unit at most, one that rounds
// down by less than one): it has no schedule, and its pictures are due at
// the rate as they always were. The comparison above would give the same
// pictures but in frames that fall within the rounding of a picture's
// time. Nor has a clip whose timestamps cannot time it a schedule: a
// picture without one, timestamps that go back, or all equal; such a clip
// is due at its rate too.
//
// A schedule never changes once made: render and the settings worker share
// it without locks.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct clip_schedule {
	AVRational time_base = {0, 1};
	// starts[i]: the time of picture i + 1 since the first picture, in
	// time_base units, never decreasing; then one entry more, where the
	// last picture ends.
	std::vector<int64_t> starts;
};
using clip_schedule_ptr = std::shared_ptr<const clip_schedule>;

// Whether pictures stamped pts (in the order decoded, in time_base units)
// keep to rate: each within one time-base unit of where the rate puts it.
bool timestamps_keep_rate(const std::vector<int64_t> &pts, AVRational time_base, AVRational rate);

// The schedule of pictures stamped pts; none when they cannot time the clip
// (see above).
clip_schedule_ptr make_clip_schedule(const std::vector<int64_t> &pts, AVRational time_base);

// What a probe keeps: none for a clip of constant rate, else its schedule.
clip_schedule_ptr schedule_of_clip(const std::vector<int64_t> &pts, AVRational time_base,
				   AVRational rate);

// The number of pictures the schedule times.
uint64_t schedule_pictures(const clip_schedule &schedule);

// The picture due at the k-th output frame of a run (1-based, k from 0) on
// an output of rate out_num / out_den: past the last picture (its number
// plus one) once it has ended; 1 without an output rate.
uint64_t schedule_due_picture(const clip_schedule &schedule, uint64_t k, uint32_t out_num,
			      uint32_t out_den);

// The run's length in milliseconds: up to the end of the last picture,
// rounded up so that it is drawn whole; -1 when it does not fit.
int64_t schedule_length_ms(const clip_schedule &schedule);

// The first picture that starts at or after time_ms (1 for a time of 0 or
// less); the number of pictures plus one when none does.
uint64_t schedule_cut_at_time(const clip_schedule &schedule, int64_t time_ms);
