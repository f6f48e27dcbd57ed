// The preload_ten mode of bench_switch: what N preloaded transitions of one
// file add to the process, above a baseline without a clip, once they are
// ready and again after one switch of each (see switch_bench.cpp).

#include "switch_common.h"

#include "host-ready.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>

namespace switch_bench_parts {

namespace {

// Time for what the module does once a transition is ready (a fill's
// playback freed, a run's playback retired) before anything is read.
constexpr auto settle = 3s;

// The process's memory at one moment: resident and proportional, then
// resident again with what malloc keeps for reuse handed back.
struct memory_now {
	double rss = 0;
	double pss = 0;
	double trimmed_rss = 0;

	static memory_now read()
	{
		memory_now m;
		m.rss = rss_kib();
		m.pss = proc_field("/proc/self/smaps_rollup", "Pss:");
		malloc_trim(0);
		m.trimmed_rss = rss_kib();
		return m;
	}

	void emit_above(const memory_now &base, const std::string &name) const
	{
		emit((name + "_rss_kib").c_str(), rss - base.rss);
		emit((name + "_pss_kib").c_str(), pss - base.pss);
		emit((name + "_trimmed_rss_kib").c_str(), trimmed_rss - base.trimmed_rss);
	}
};

// OBS's own clip transition instead of the module's (the reference).
bool stinger_kind = false;

// "none" stands for transitions without a clip: what libobs itself holds
// for N transitions.
OBSSourceAutoRelease make(const std::string &clip, bool preload)
{
	bool none = clip == "none";
	if (stinger_kind && !none && preload) {
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "path", clip.c_str());
		obs_data_set_int(settings, "tp_type", 0); // the cut at a time
		obs_data_set_int(settings, "transition_point", 500);
		obs_data_set_bool(settings, "hw_decode", false);
		return obs_source_create_private("obs_stinger_transition", "bench stinger",
						 settings);
	}
	return obs_source_create_private("quorvel_transition", "bench preload",
					 preload_settings(none ? "" : clip, 1, preload && !none));
}

bool ready_and_filled(obs_source_t *t, const std::string &clip)
{
	if (!t)
		return false;
	if (clip == "none" || !is_module_transition(t))
		return true;
	return quorvel_host::wait_until_ready(t, 120s) && preload_state_of(t).state == "filled";
}

// The baseline: what the first draws of the clip leave in the process
// (the software renderer's compiled techniques, the store's worker) is no
// transition's, nor what libobs holds for a transition that has rendered
// (its scenes' textures, taken up by one without a clip); read with
// malloc's free memory handed back first.
bool baseline(bench_host &b, const options &opt, OBSSourceAutoRelease *plain, memory_now *base)
{
	{
		OBSSourceAutoRelease warm = make(opt.clip, true);
		if (!warm || !play_switch(b, warm)) {
			fprintf(stderr, "the warm-up switch of %s did not end\n", opt.clip.c_str());
			return false;
		}
	}
	*plain = make("", false);
	if (!*plain || !play_switch(b, *plain)) {
		fprintf(stderr, "the transition without a clip did not switch\n");
		return false;
	}
	std::this_thread::sleep_for(settle);
	if (preload_state_of(*plain).store != 0) {
		fprintf(stderr, "the warm-up's store entry was not freed\n");
		return false;
	}
	malloc_trim(0);
	*base = memory_now::read();
	return true;
}

} // namespace

int run_preload_ten(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	stinger_kind = opt.stinger;
	if (stinger_kind && !load_obs_transitions(b))
		return 1;
	b.host->set_output(b.scene_a);
	OBSSourceAutoRelease plain;
	memory_now base;
	if (!baseline(b, opt, &plain, &base))
		return 1;
	long long fills = preload_state_of(plain).fills;

	std::vector<OBSSourceAutoRelease> preloaded;
	for (int i = 0; i < opt.transitions; i++)
		preloaded.push_back(make(opt.clip, true));
	for (const OBSSourceAutoRelease &t : preloaded) {
		if (!ready_and_filled(t, opt.clip)) {
			fprintf(stderr, "a preloaded transition of %s was not ready\n",
				opt.clip.c_str());
			return 1;
		}
	}
	std::this_thread::sleep_for(settle);
	preload_state state = preload_state_of(plain);
	emit("transitions", opt.transitions);
	emit("fills_begun", double(state.fills - fills));
	emit("store_kib", double(state.store) / 1024.0);
	memory_now::read().emit_above(base, "created");

	for (const OBSSourceAutoRelease &t : preloaded) {
		if (!play_switch(b, t)) {
			fprintf(stderr, "a switch did not end\n");
			return 1;
		}
	}
	for (const OBSSourceAutoRelease &t : preloaded) {
		if (is_module_transition(t) && !quorvel_host::wait_until_ready(t, 30s)) {
			fprintf(stderr, "a transition was not ready again after its switch\n");
			return 1;
		}
	}
	std::this_thread::sleep_for(settle);
	memory_now::read().emit_above(base, "switched");

	preloaded.clear();
	plain = nullptr;
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
