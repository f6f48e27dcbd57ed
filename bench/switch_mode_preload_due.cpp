// The preload_due mode of bench_switch: whole runs of a preloaded clip
// (replayed from the module's clip store) and of the same clip played from
// the file, in turn in one process, each output frame held against the
// run's own timeline (see switch_bench.cpp).

#include "switch_common.h"

#include "host-ready.h"

#include <obs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

namespace switch_bench_parts {

namespace {

// The k-th output frame of a run (k from 0) is due to draw picture
// floor(k * r / R) + 1 for a clip of rate r on an output of rate R, and
// none once that passes the clip's count. Worked out here from the two
// rates, independently of what the module reports.
struct due_line {
	int64_t clip_num = 0, clip_den = 1;
	int64_t out_num = 0;
	long long count = 0;
	uint64_t start = 0;    // video time of the run's first frame
	uint64_t interval = 0; // ns per output frame

	int64_t frame_of(uint64_t frame_time) const
	{
		double k = double(int64_t(frame_time - start)) / double(interval);
		return int64_t(std::llround(k));
	}
	int64_t due(int64_t k) const
	{
		int64_t p = k * clip_num / (clip_den * out_num) + 1;
		return p > count ? 0 : p;
	}
};

// What a run's frames drew against its timeline.
struct run_figures {
	long frames = 0;
	long frames_off_due = 0;     // frames not drawing their due picture
	long pictures_late = 0;      // pictures no frame they were due in drew
	long pictures_missed = 0;    // pictures no frame drew
	long pictures_repeated = 0;  // pictures drawn again in the next frame
	double render_median_ms = 0; // the run's render calls, wall
};

run_figures figures_of(const std::vector<render_sample> &run, const due_line &line)
{
	run_figures f;
	std::set<int64_t> on_time, drawn, repeated;
	std::vector<int64_t> wall;
	int64_t previous = -1;
	for (const render_sample &s : run) {
		int64_t due = line.due(line.frame_of(s.frame_time));
		int64_t p = std::max(s.picture, 0);
		f.frames++;
		f.frames_off_due += p != due;
		if (p > 0 && p == due)
			on_time.insert(p);
		if (p > 0 && p <= line.count) {
			if (!drawn.insert(p).second && p == previous)
				repeated.insert(p);
		}
		previous = p;
		wall.push_back(s.duration_ns);
	}
	f.pictures_late = long(line.count) - long(on_time.size());
	f.pictures_missed = long(line.count) - long(drawn.size());
	f.pictures_repeated = long(repeated.size());
	std::nth_element(wall.begin(), wall.begin() + long(wall.size() / 2), wall.end());
	f.render_median_ms = wall.empty() ? 0.0 : ms(wall[wall.size() / 2]);
	return f;
}

// One subject of the comparison: a watched transition of the clip and the
// stored and decoded pictures it drew.
struct subject {
	const char *name = ""; // "stored" or "live": the prefix of its keys
	watched *w = nullptr;
	stored_tally tally;
	int steady_runs = 0;
};

struct preload_due_bench {
	const options &opt;
	bench_host b;
	subject stored, live;
	watched *plain = nullptr;
	long long count = 0;
	uint64_t interval = 0;

	explicit preload_due_bench(const options &o) : opt(o)
	{
		stored.name = "stored";
		live.name = "live";
	}

	bool set_up()
	{
		if (!b.start(opt))
			return false;
		stored.w = b.make_transition_with(preload_settings(opt.clip, 1, true));
		live.w = b.make_transition_with(preload_settings(opt.clip, 1, false));
		plain = b.make_transition("", 1);
		if (!stored.w || !live.w || !plain) {
			fprintf(stderr, "cannot create the transitions\n");
			return false;
		}
		count = b.frame_count(live.w->source);
		if (count < 2 || !quorvel_host::wait_until_ready(stored.w->source, 120s)) {
			fprintf(stderr, "the module did not load or preload %s\n",
				opt.clip.c_str());
			return false;
		}
		preload_state state = preload_state_of(stored.w->source);
		if (state.state != "filled" || preload_state_of(live.w->source).state != "none") {
			fprintf(stderr, "the preloaded clip's store entry is %s\n",
				state.state.c_str());
			return false;
		}
		emit("store_held_bytes", double(state.held));
		emit("store_raw_bytes", double(state.raw));
		interval = obs_get_frame_interval_ns();
		emit("frame_interval_ms", double(interval) / 1e6);
		stored.tally.connect(stored.w->source);
		live.tally.connect(live.w->source);
		// The warm-up runs: the first draw of each in this process.
		for (watched *w : {stored.w, live.w}) {
			b.begin(w);
			b.hold(w, long(sample_count()) - 1, opt.hold, 10s);
		}
		b.begin(plain);
		b.frames(plain, long(sample_count()) - 1, 5);
		return true;
	}

	// One whole run of s, started once it says it is ready; the figures
	// under "<name>_steady_..." for a run without lagged output frames,
	// "<name>_lagged_..." for one with.
	bool run(subject &s, int i, size_t *frames)
	{
		b.host->set_output(s.w->source);
		if (!quorvel_host::wait_until_ready(s.w->source, 30s)) {
			fprintf(stderr, "%s run %d: the transition did not become ready\n", s.name,
				i);
			return false;
		}
		long stored_before = s.tally.stored, decoded_before = s.tally.decoded;
		uint32_t lagged_before = b.host->lagged_frames();
		long start = b.new_run(s.w);
		if (start < 0) {
			fprintf(stderr, "%s run %d did not start\n", s.name, i);
			return false;
		}
		due_line line;
		line.clip_num = opt.clip_rate_num;
		line.clip_den = opt.clip_rate_den;
		line.out_num = opt.fps;
		line.count = count;
		line.interval = interval;
		line.start =
		    samples_between(size_t(start), size_t(start) + 1, s.w->source).at(0).frame_time;
		// The run's end: its first frame after the last picture's interval.
		long end = wait_sample(
		    size_t(start),
		    [&](const render_sample &r) {
			    return r.source == s.w->source && line.frame_of(r.frame_time) > 0 &&
				   line.due(line.frame_of(r.frame_time)) == 0;
		    },
		    whole_run_limit(count, opt.fps));
		if (end < 0) {
			fprintf(stderr, "%s run %d did not end\n", s.name, i);
			return false;
		}
		std::this_thread::sleep_for(100ms); // a lag is counted at the next frame
		uint32_t lagged = b.host->lagged_frames() - lagged_before;
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, s.w->source);
		*frames = run.size();
		run_figures f = figures_of(run, line);
		std::string key = std::string(s.name) + (lagged ? "_lagged_" : "_steady_");
		auto put = [&](const char *name, double v) { emit((key + name).c_str(), v); };
		emit((std::string(s.name) + "_run_lagged_frames").c_str(), lagged);
		put("run_pictures_late", double(f.pictures_late));
		put("run_frames_off_due", double(f.frames_off_due));
		put("run_pictures_missed", double(f.pictures_missed));
		put("run_pictures_repeated", double(f.pictures_repeated));
		put("run_frames", double(f.frames));
		emit((std::string(s.name) + "_run_render_median_ms").c_str(), f.render_median_ms);
		emit((std::string(s.name) + "_run_pictures_stored").c_str(),
		     double(s.tally.stored - stored_before));
		emit((std::string(s.name) + "_run_pictures_decoded").c_str(),
		     double(s.tally.decoded - decoded_before));
		s.steady_runs += lagged == 0;
		return true;
	}

	// As many frames of the transition without a clip: the host's own lag.
	bool reference_run(size_t frames)
	{
		long start = -1, end = -1;
		uint32_t lagged = 0;
		if (!b.plain_run(plain, frames, &start, &end, &lagged))
			return false;
		emit("plain_run_lagged_frames", lagged);
		return true;
	}

	void tear_down()
	{
		stored.tally.disconnect(stored.w->source);
		live.tally.disconnect(live.w->source);
		emit("leaked_allocations", double(b.shutdown()));
	}
};

} // namespace

int run_preload_due(const options &opt)
{
	if (opt.clip_rate_num <= 0 || opt.clip_rate_den <= 0) {
		fprintf(stderr, "preload_due: give the clip's rate with --clip-rate N/D\n");
		return 2;
	}
	preload_due_bench bench(opt);
	if (!bench.set_up())
		return 1;
	// The two in turn, each followed by the host alone, until both had
	// enough runs without lag (or three times as many rounds).
	for (int i = 0;
	     (bench.stored.steady_runs < opt.runs || bench.live.steady_runs < opt.runs) &&
	     i < opt.runs * 3;
	     i++) {
		for (subject *s : {&bench.stored, &bench.live}) {
			size_t frames = 0;
			if (!bench.run(*s, i, &frames))
				return 1;
			if (opt.reference && !bench.reference_run(frames))
				return 1;
		}
	}
	bench.tear_down();
	return 0;
}

} // namespace switch_bench_parts
