// The preload_cpu mode of bench_switch: the graphics thread's CPU per
// output frame drawing a clip picture, with the clip replayed from the
// module's clip store and with the same clip played from the file, ready
// switches of the two in turn (see switch_bench.cpp).

#include "switch_common.h"

#include "host-ready.h"

#include <cstdio>
#include <string>
#include <thread>

namespace switch_bench_parts {

namespace {

struct cpu_subject {
	const char *name = ""; // "stored" or "live": the prefix of its keys
	watched *w = nullptr;
	stored_tally tally;
};

struct preload_cpu_bench {
	const options &opt;
	bench_host b;
	cpu_subject stored, live;

	explicit preload_cpu_bench(const options &o) : opt(o)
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
		if (!stored.w || !live.w) {
			fprintf(stderr, "cannot create the transitions\n");
			return false;
		}
		if (b.frame_count(live.w->source) < 2 ||
		    !quorvel_host::wait_until_ready(stored.w->source, 120s) ||
		    preload_state_of(stored.w->source).state != "filled") {
			fprintf(stderr, "the module did not load or preload %s\n",
				opt.clip.c_str());
			return false;
		}
		for (cpu_subject *s : {&stored, &live}) {
			s->tally.connect(s->w->source);
			b.begin(s->w); // the warm-up run: the first draw in this process
			b.hold(s->w, long(sample_count()) - 1, opt.hold, 10s);
		}
		return true;
	}

	// One ready switch of s held for opt.hold pictures: the render calls
	// after the one that starts the run, those that draw a picture.
	bool ready_switch(cpu_subject &s, int i)
	{
		b.host->set_output(s.w->source);
		std::this_thread::sleep_for(ready_wait);
		long start = b.new_run(s.w);
		long end = start < 0 ? -1 : b.hold(s.w, start, opt.hold, 10s);
		if (end < 0) {
			fprintf(stderr, "%s switch %d: no run or no picture\n", s.name, i);
			return false;
		}
		std::string name = s.name;
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, s.w->source);
		// Per call, and per run the mean over its frames (at 30 fps on 60
		// only every other frame uploads, so a median of calls falls
		// between the two kinds), over those that uploaded a new picture
		// (a playback that is late draws its last picture again, without
		// uploading) and the share of frames that did.
		double cpu = 0, upload_cpu = 0, frames = 0, uploads = 0;
		for (size_t k = 1; k < run.size(); k++) {
			if (run[k].picture <= 0)
				continue;
			emit((name + "_frame_cpu_ms").c_str(), ms(run[k].thread_cpu_ns));
			emit((name + "_frame_wall_ms").c_str(), ms(run[k].duration_ns));
			emit((name + "_frame_upload_ms").c_str(), ms(run[k].upload_ns));
			frames++;
			cpu += ms(run[k].thread_cpu_ns);
			if (run[k].uploaded > 0) {
				uploads++;
				upload_cpu += ms(run[k].thread_cpu_ns);
			}
		}
		if (frames > 0) {
			emit((name + "_run_frame_cpu_ms").c_str(), cpu / frames);
			emit((name + "_run_upload_share").c_str(), uploads / frames);
		}
		if (uploads > 0)
			emit((name + "_run_upload_frame_cpu_ms").c_str(), upload_cpu / uploads);
		return true;
	}

	void tear_down()
	{
		for (cpu_subject *s : {&stored, &live}) {
			emit((std::string(s->name) + "_pictures_stored").c_str(),
			     double(s->tally.stored));
			emit((std::string(s->name) + "_pictures_decoded").c_str(),
			     double(s->tally.decoded));
			s->tally.disconnect(s->w->source);
		}
		emit("leaked_allocations", double(b.shutdown()));
	}
};

} // namespace

int run_preload_cpu(const options &opt)
{
	preload_cpu_bench bench(opt);
	if (!bench.set_up())
		return 1;
	for (int i = 0; i < opt.switches; i++) {
		if (!bench.ready_switch(bench.stored, i) || !bench.ready_switch(bench.live, i))
			return 1;
	}
	bench.tear_down();
	return 0;
}

} // namespace switch_bench_parts
