// The idle mode of bench_switch: what idle transitions of one clip cost the
// process (see switch_bench.cpp). Read 3 s after they were created, and
// again 3 s after one switch of each: resident and proportional memory and
// threads per transition, above a baseline with one transition without a
// clip, and the wakes (voluntary context switches) of the module's threads
// over one idle second.

#include "switch_common.h"

#include "host-ready.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <malloc.h>

namespace switch_bench_parts {

namespace {

// Time for what the module does once a transition is ready (its standby's
// decoder retired, a run's playback freed) before anything is read.
constexpr auto settle = 3s;

std::string read_line(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return "";
	char line[256] = {};
	bool ok = fgets(line, sizeof(line), f) != nullptr;
	fclose(f);
	std::string s = ok ? line : "";
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

// The process's threads by id: their name and voluntary context switches.
struct thread_info {
	std::string name;
	double switches = 0;
};
std::map<std::string, thread_info> threads()
{
	std::map<std::string, thread_info> out;
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return out;
	while (dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		std::string task = std::string("/proc/self/task/") + entry->d_name;
		out[entry->d_name] = {read_line(task + "/comm"),
				      proc_field(task + "/status", "voluntary_ctxt_switches:")};
	}
	closedir(dir);
	return out;
}

bool module_thread(const thread_info &t)
{
	return t.name.rfind("quorvel", 0) == 0;
}

// What the process holds at one moment; then, with the memory malloc
// keeps for reuse handed back (the arenas of threads that have ended keep
// what they freed), resident memory again. A baseline is read with it
// handed back first, so that no figure above it counts what came before.
struct reading {
	double rss = 0;
	double pss = 0;
	double threads = 0;
	double module_threads = 0;
	double trimmed_rss = 0;

	explicit reading(bool trim_first = false)
	{
		if (trim_first)
			malloc_trim(0);
		rss = rss_kib();
		pss = proc_field("/proc/self/smaps_rollup", "Pss:");
		for (const auto &[id, t] : switch_bench_parts::threads()) {
			threads++;
			module_threads += module_thread(t) ? 1 : 0;
		}
		malloc_trim(0);
		trimmed_rss = rss_kib();
	}
};

// Emits what each of count transitions adds to the baseline, as
// "<name>_rss_kib", "<name>_pss_kib", "<name>_trimmed_rss_kib",
// "<name>_threads" and "<name>_module_threads".
void emit_per_transition(const reading &now, const reading &base, int count, const char *name)
{
	char key[96];
	const double pairs[5][2] = {{now.rss, base.rss},
				    {now.pss, base.pss},
				    {now.trimmed_rss, base.trimmed_rss},
				    {now.threads, base.threads},
				    {now.module_threads, base.module_threads}};
	const char *suffix[5] = {"rss_kib", "pss_kib", "trimmed_rss_kib", "threads",
				 "module_threads"};
	for (int i = 0; i < 5; i++) {
		snprintf(key, sizeof(key), "%s_%s", name, suffix[i]);
		emit(key, (pairs[i][0] - pairs[i][1]) / count);
	}
}

// The module's threads over one idle second: the most wakes of one, and
// all of theirs.
void emit_idle_second(const char *name)
{
	std::map<std::string, thread_info> before = threads();
	std::this_thread::sleep_for(1s);
	double most = 0, total = 0;
	for (const auto &[id, t] : threads()) {
		auto earlier = before.find(id);
		if (!module_thread(t) || earlier == before.end())
			continue;
		double wakes = t.switches - earlier->second.switches;
		most = std::max(most, wakes);
		total += wakes;
	}
	char key[96];
	snprintf(key, sizeof(key), "%s_wakes_max", name);
	emit(key, most);
	snprintf(key, sizeof(key), "%s_wakes_total", name);
	emit(key, total);
}

} // namespace

int run_idle(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	b.host->set_output(b.scene_a);
	// What the process does once, the first time a clip is drawn (the
	// software renderer compiles the effect's techniques), is no
	// transition's: a switch of the clip before anything is read.
	{
		OBSSourceAutoRelease warm(obs_source_create_private(
		    "quorvel_transition", "bench warm-up", clip_settings(opt.clip, 1)));
		if (!warm || !play_switch(b, warm)) {
			fprintf(stderr, "the warm-up switch of %s did not end\n", opt.clip.c_str());
			return 1;
		}
	}
	// A transition without a clip, switched once, takes up what the
	// warm-up left for reuse; a second one is what libobs itself holds for
	// a transition that has rendered (its scenes' textures), beside the
	// figures. The baseline is after both.
	OBSSourceAutoRelease plain[2];
	reading before_plain;
	for (int i = 0; i < 2; i++) {
		if (i == 1)
			before_plain = reading(true);
		plain[i] = obs_source_create_private("quorvel_transition", "bench plain",
						     clip_settings("", 1));
		if (!plain[i] || !play_switch(b, plain[i])) {
			fprintf(stderr, "the transition without a clip did not switch\n");
			return 1;
		}
		std::this_thread::sleep_for(settle);
	}
	reading base(true);
	emit_per_transition(base, before_plain, 1, "plain");

	std::vector<OBSSourceAutoRelease> idle;
	for (int i = 0; i < opt.count; i++)
		idle.emplace_back(obs_source_create_private("quorvel_transition", "bench idle",
							    clip_settings(opt.clip, 1)));
	for (const OBSSourceAutoRelease &t : idle) {
		if (!t || !quorvel_host::wait_until_ready(t, 30s) || b.frame_count(t) < 2) {
			fprintf(stderr, "the module did not load %s\n", opt.clip.c_str());
			return 1;
		}
	}
	std::this_thread::sleep_for(settle);
	emit_per_transition(reading(), base, opt.count, "created");
	emit_idle_second("created");

	for (const OBSSourceAutoRelease &t : idle) {
		if (!play_switch(b, t)) {
			fprintf(stderr, "a switch did not end\n");
			return 1;
		}
	}
	for (const OBSSourceAutoRelease &t : idle) {
		if (!quorvel_host::wait_until_ready(t, 30s)) {
			fprintf(stderr, "a transition was not ready again after its switch\n");
			return 1;
		}
	}
	std::this_thread::sleep_for(settle);
	emit_per_transition(reading(), base, opt.count, "switched");
	emit_idle_second("switched");

	idle.clear();
	plain[0] = nullptr;
	plain[1] = nullptr;
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
