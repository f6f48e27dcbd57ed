// The due mode of bench_switch: whole runs held against the run's own
// timeline (see switch_bench.cpp).

#include "switch_common.h"

#include <obs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

namespace switch_bench_parts {

namespace {

// A run's own timeline: its k-th output frame (k from 0) is due to draw
// picture floor(k * r / R) + 1 for a clip of rate r on an output of rate R.
// Worked out here from the clip's rate and the output's, independently of
// what the module reports.
struct timeline {
	int64_t clip_num = 0, clip_den = 1; // r
	int64_t out_num = 0, out_den = 1;   // R
	uint64_t start = 0;                 // video time of the run's first frame
	uint64_t interval = 0;              // ns per output frame

	// The output frame of the run that a video time falls in.
	int64_t frame_of(uint64_t frame_time) const
	{
		double k = double(int64_t(frame_time - start)) / double(interval);
		return int64_t(std::llround(k));
	}
	int64_t due(int64_t k) const { return k * clip_num * out_den / (clip_den * out_num) + 1; }
	// ceil(p * R / r): the first frame whose due picture is after p.
	int64_t first_frame_after(int64_t p) const
	{
		int64_t num = p * out_num * clip_den;
		int64_t den = out_den * clip_num;
		return (num + den - 1) / den;
	}
	// How many output frames away from the frames picture p is due in a
	// frame k draws it (p 0: nothing drawn, as if due before the run). A
	// picture passed over by design (a clip faster than the output) counts
	// from the last frame due before it. After the clip's last picture
	// (count) no picture is due.
	int64_t frames_off(int64_t k, int64_t p, int64_t count) const
	{
		int64_t d = due(k) > count ? 0 : due(k);
		if (p == d)
			return 0;
		if (d == 0) // a picture after the clip's end: late
			return k - (first_frame_after(p) - 1);
		if (p < d) // late: after the last frame whose due picture is <= p
			return k - (first_frame_after(p) - 1);
		return first_frame_after(p - 1) - k; // early: before the first frame due >= p
	}
};

// What the output frames of one run drew against the run's timeline.
struct run_tally {
	std::map<int, int> frames_of;    // picture -> output frames that drew it
	std::vector<int64_t> frames_off; // per output frame: frames away from its due frames
	int module_due_differs = 0;      // frames whose signalled due picture is not the timeline's
};

// The run's frames from its first to the first one after the clip's last
// picture was due (which must draw none).
run_tally tally_run(const std::vector<render_sample> &run, const timeline &line, long long count)
{
	run_tally tally;
	for (const render_sample &s : run) {
		int64_t k = line.frame_of(s.frame_time);
		if (s.picture > 0)
			tally.frames_of[s.picture]++;
		tally.frames_off.push_back(line.frames_off(k, std::max(s.picture, 0), count));
		tally.module_due_differs += s.due != line.due(k);
	}
	return tally;
}

// Emits a run's tally, its keys prefixed "steady_" for a run without
// lagged output frames and "lagged_" for one with.
void emit_tally(const run_tally &tally, long long count, uint32_t lagged)
{
	std::string kind = lagged ? "lagged_" : "steady_";
	auto key = [&](const char *name) { return kind + name; };
	int twice = 0;
	for (const auto &[picture, frames] : tally.frames_of)
		twice += frames > 1;
	long drawn = long(std::count_if(tally.frames_of.begin(), tally.frames_of.end(),
					[&](const auto &entry) { return entry.first <= count; }));
	long off = long(std::count_if(tally.frames_off.begin(), tally.frames_off.end(),
				      [](int64_t frames) { return frames != 0; }));
	emit("run_lagged_frames", lagged);
	emit(key("run_pictures_missed").c_str(), double(count - drawn));
	emit(key("run_pictures_drawn_twice").c_str(), twice);
	emit(key("run_frames").c_str(), double(tally.frames_off.size()));
	emit(key("run_frames_off_due").c_str(), double(off));
	emit(key("run_module_due_differs").c_str(), tally.module_due_differs);
	for (int64_t frames : tally.frames_off)
		emit(key("frame_frames_off_due").c_str(), double(frames));
}

// The due mode: whole runs of the clip, each frame held against the due
// picture that the clip's rate and the output's give.
struct due_bench {
	clip_pair sb;
	bench_host &b;
	explicit due_bench(const options &o) : sb(o), b(sb.b) {}

	timeline line_from(long start) const
	{
		timeline line;
		line.clip_num = sb.opt.clip_rate_num;
		line.clip_den = sb.opt.clip_rate_den;
		line.out_num = sb.opt.fps;
		line.out_den = 1;
		line.interval = sb.interval;
		line.start = samples_between(size_t(start), size_t(start) + 1, sb.clip->source)
				 .at(0)
				 .frame_time;
		return line;
	}

	// Waits for the run's first frame after its last picture's interval.
	long wait_end(long start, const timeline &line)
	{
		int64_t seconds = sb.count * line.clip_den / line.clip_num + 1;
		obs_source_t *source = sb.clip->source;
		return wait_sample(
		    size_t(start),
		    [&](const render_sample &s) {
			    return s.source == source &&
				   line.due(line.frame_of(s.frame_time)) > sb.count;
		    },
		    std::chrono::seconds(seconds * 4 + 5));
	}

	// One whole run, started once the transition says it is ready; sets
	// *steady when no output frame lagged.
	bool run(int i, bool *steady)
	{
		watched *clip = sb.clip;
		b.host->set_output(clip->source);
		if (!quorvel_host::wait_until_ready(clip->source, 10s)) {
			fprintf(stderr, "run %d: the transition did not become ready\n", i);
			return false;
		}
		uint32_t lagged_before = b.host->lagged_frames();
		long start = b.new_run(clip);
		timeline line = start < 0 ? timeline{} : line_from(start);
		long end = start < 0 ? -1 : wait_end(start, line);
		if (end < 0) {
			fprintf(stderr, "run %d did not end\n", i);
			return false;
		}
		std::this_thread::sleep_for(100ms); // a lag is counted at the next frame
		uint32_t lagged = b.host->lagged_frames() - lagged_before;
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, clip->source);
		emit_tally(tally_run(run, line, sb.count), sb.count, lagged);
		emit("run_start_lagged_frames", start_lagged(run, line));
		emit("run_render_median_ms", median_ms(run, false));
		emit("run_upload_median_ms", median_ms(run, true));
		*steady = lagged == 0;
		return !sb.opt.reference || reference_run(run.size());
	}

	// The lagged output frames within a run's first start_frames frames
	// (a lag shows in the lag count before the next frame's render).
	static constexpr int64_t start_frames = 15;
	static uint32_t start_lagged(const std::vector<render_sample> &run, const timeline &line)
	{
		for (const render_sample &s : run) {
			if (line.frame_of(s.frame_time) >= start_frames)
				return s.lagged_before - run[0].lagged_before;
		}
		return run.back().lagged_before - run[0].lagged_before;
	}

	// The median wall time of the run's render calls, or of the uploads
	// in those that uploaded a picture (0 when none did).
	static double median_ms(const std::vector<render_sample> &run, bool upload)
	{
		std::vector<int64_t> ns;
		for (const render_sample &s : run) {
			if (!upload)
				ns.push_back(s.duration_ns);
			else if (s.upload_ns > 0)
				ns.push_back(s.upload_ns);
		}
		if (ns.empty())
			return 0.0;
		std::nth_element(ns.begin(), ns.begin() + long(ns.size() / 2), ns.end());
		return ms(ns[ns.size() / 2]);
	}

	// As many frames of the transition without a clip: the host's own lag.
	bool reference_run(size_t frames)
	{
		watched *plain = sb.plain;
		long start = -1, end = -1;
		uint32_t lagged = 0;
		if (!b.plain_run(plain, frames, &start, &end, &lagged))
			return false;
		emit("ref_run_lagged_frames", lagged);
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, plain->source);
		timeline line;
		line.interval = sb.interval;
		line.start = run.at(0).frame_time;
		emit("ref_run_start_lagged_frames", start_lagged(run, line));
		emit("ref_run_render_median_ms", median_ms(run, false));
		return true;
	}
};

} // namespace

int run_due(const options &opt)
{
	if (opt.clip_rate_num <= 0 || opt.clip_rate_den <= 0) {
		fprintf(stderr, "due: give the clip's rate with --clip-rate N/D\n");
		return 2;
	}
	due_bench bench(opt);
	if (!bench.sb.set_up())
		return 1;
	int steady_runs = 0;
	for (int i = 0; steady_runs < opt.runs && i < opt.runs * 3; i++) {
		bool steady = false;
		if (!bench.run(i, &steady))
			return 1;
		steady_runs += steady;
	}
	emit("leaked_allocations", double(bench.b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
