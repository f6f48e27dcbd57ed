// The versus mode of bench_switch: what one switch of a clip costs, the
// module's transition or OBS's own clip transition (--stinger 1), in a
// process of its own (see switch_bench.cpp). Both kinds of module are
// loaded in every such process, so the host is the same for either.
//
// Readings: the process's CPU over each switch above the idle host's rate,
// the graphics thread's and llvmpipe's threads' CPU per output frame in
// it, and the peak resident memory the transition's creation and its
// first switch add above the host before it.

#include "switch_common.h"

#include "host-ready.h"

#include <obs.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

namespace switch_bench_parts {

namespace {

// The idle host's rate is read over this span, and the work a switch
// leaves behind it over this one after its end.
constexpr auto idle_span = 2s;
constexpr auto tail_span = 1s;
// Time for either transition to open its clip after its creation.
constexpr auto settle = 1s;

// The graphics thread, found by a tick callback (libobs ticks on it), and
// its iterations: one per output frame.
struct graphics_watch {
	std::atomic<pid_t> tid{0};
	std::atomic<long> ticks{0};

	static void on_tick(void *param, float)
	{
		auto *self = static_cast<graphics_watch *>(param);
		if (!self->tid.load())
			self->tid = gettid();
		self->ticks++;
	}
};

// A thread's time on a CPU in nanoseconds (the first field of its
// schedstat), -1 when it is gone.
int64_t task_ns(const std::string &tid)
{
	FILE *f = fopen(("/proc/self/task/" + tid + "/schedstat").c_str(), "r");
	if (!f)
		return -1;
	long long ns = -1;
	if (fscanf(f, "%lld", &ns) != 1)
		ns = -1;
	fclose(f);
	return ns;
}

std::string task_comm(const std::string &tid)
{
	FILE *f = fopen(("/proc/self/task/" + tid + "/comm").c_str(), "r");
	if (!f)
		return "";
	char name[64] = "";
	if (!fgets(name, sizeof(name), f))
		name[0] = 0;
	fclose(f);
	return name;
}

// The CPU of Mesa's software rasteriser: its threads are "llvmpipe-N".
// Threads that exit between two readings would take their time with them;
// llvmpipe keeps its threads for the context's life.
int64_t llvmpipe_ns(int *threads)
{
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return -1;
	int64_t sum = 0;
	*threads = 0;
	while (dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		if (task_comm(entry->d_name).rfind("llvmpipe-", 0) != 0)
			continue;
		int64_t ns = task_ns(entry->d_name);
		if (ns > 0) {
			sum += ns;
			(*threads)++;
		}
	}
	closedir(dir);
	return sum;
}

struct reading {
	int64_t wall = 0;
	int64_t process = 0;
	int64_t graphics = 0;
	int64_t llvmpipe = 0;
	int llvmpipe_threads = 0;
	long ticks = 0;
	uint32_t lagged = 0; // libobs's lagged output frames

	static reading now(const graphics_watch &g)
	{
		reading r;
		r.ticks = g.ticks.load();
		r.lagged = obs_get_lagged_frames();
		r.wall = now_ns();
		r.process = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
		r.graphics = task_ns(std::to_string(g.tid.load()));
		r.llvmpipe = llvmpipe_ns(&r.llvmpipe_threads);
		return r;
	}
};

double vm_kib(const char *key)
{
	return proc_field("/proc/self/status", key);
}

// From here VmHWM counts only what comes later (it is set to VmRSS).
bool reset_peak()
{
	FILE *f = fopen("/proc/self/clear_refs", "w");
	if (!f)
		return false;
	bool ok = fputs("5", f) >= 0;
	return fclose(f) == 0 && ok;
}
// The cut at the same clip picture for both: the module counts pictures
// from 1, OBS's clip transition takes a frame offset from the clip's start.
OBSSourceAutoRelease make_subject(const options &opt)
{
	if (opt.stinger) {
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "path", opt.clip.c_str());
		obs_data_set_int(settings, "tp_type", 1); // the cut at a frame
		obs_data_set_int(settings, "transition_point", opt.cut - 1);
		obs_data_set_bool(settings, "hw_decode", false);
		return obs_source_create_private("obs_stinger_transition", "versus stinger",
						 settings);
	}
	OBSDataAutoRelease settings = preload_settings(opt.clip, opt.cut, false);
	return obs_source_create_private("quorvel_transition", "versus quorvel", settings);
}

// The idle host's process CPU per second and per output frame. On a
// machine too busy to give the process what it asks for, frames lag and
// the process's CPU over a span falls with them; per frame it does not.
struct idle_cost {
	double rate = 0;
	double per_frame_ns = 0;

	static idle_cost read(const graphics_watch &g)
	{
		reading a = reading::now(g);
		std::this_thread::sleep_for(idle_span);
		reading b = reading::now(g);
		idle_cost idle;
		idle.rate = double(b.process - a.process) / double(b.wall - a.wall);
		idle.per_frame_ns = double(b.process - a.process) / double(b.ticks - a.ticks);
		emit("idle_cpu_share", idle.rate);
		emit("idle_frame_cpu_ms", idle.per_frame_ns / 1e6);
		emit("idle_lagged", double(b.lagged - a.lagged));
		return idle;
	}
};

void emit_switch(const reading &a, const reading &b, const idle_cost &idle)
{
	double wall = double(b.wall - a.wall);
	double frames = double(b.ticks - a.ticks);
	double cpu = double(b.process - a.process);
	emit("switch_ms", wall / 1e6);
	emit("switch_frames", frames);
	emit("switch_lagged", double(b.lagged - a.lagged));
	emit("switch_cpu_ms", (cpu - idle.rate * wall) / 1e6);
	emit("switch_frame_cpu_ms", (cpu / frames - idle.per_frame_ns) / 1e6);
	emit("graphics_frame_ms", double(b.graphics - a.graphics) / frames / 1e6);
	emit("llvmpipe_frame_ms", double(b.llvmpipe - a.llvmpipe) / frames / 1e6);
}

// The CPU above the idle rate in the span after a switch: what it leaves
// running (the next switch's preparation, a playback's release).
void emit_tail(const graphics_watch &g, const idle_cost &idle)
{
	reading a = reading::now(g);
	std::this_thread::sleep_for(tail_span);
	reading b = reading::now(g);
	double wall = double(b.wall - a.wall);
	emit("tail_cpu_ms", (double(b.process - a.process) - idle.rate * wall) / 1e6);
}

bool run_subject(bench_host &b, const options &opt, const graphics_watch &g, const idle_cost &idle,
		 double base_kib)
{
	OBSSourceAutoRelease t = make_subject(opt);
	if (!t) {
		fprintf(stderr, "cannot create the transition\n");
		return false;
	}
	std::this_thread::sleep_for(settle);
	// The first switch: the peak of a one-switch process; its CPU counts
	// one-time work (the renderer compiling the effect) and is not a sample.
	reading start, stop;
	auto timed_switch = [&] {
		return play_switch(
		    b, t, [&] { start = reading::now(g); }, [&] { stop = reading::now(g); });
	};
	if (!timed_switch())
		return false;
	emit_tail(g, idle);
	emit("peak_added_kib", vm_kib("VmHWM:") - base_kib);
	emit("llvmpipe_threads", stop.llvmpipe_threads);
	for (int i = 0; i < opt.switches; i++) {
		if (!timed_switch())
			return false;
		emit_switch(start, stop, idle);
		emit_tail(g, idle);
	}
	return true;
}

} // namespace

int run_versus(const options &opt)
{
	bench_host b;
	if (!b.start(opt) || !load_obs_transitions(b))
		return 1;
	graphics_watch g;
	obs_add_tick_callback(graphics_watch::on_tick, &g);
	b.host->set_output(b.scene_a);
	// The idle host: scene A on the output, its first frames behind it.
	std::this_thread::sleep_for(1s);
	if (!g.tid.load()) {
		fprintf(stderr, "no tick on the graphics thread\n");
		return 1;
	}
	idle_cost idle = idle_cost::read(g);
	malloc_trim(0);
	if (!reset_peak()) {
		fprintf(stderr, "cannot reset the peak resident memory\n");
		return 1;
	}
	double base_kib = vm_kib("VmRSS:");
	bool ok = run_subject(b, opt, g, idle, base_kib);
	obs_remove_tick_callback(graphics_watch::on_tick, &g);
	emit("leaked_allocations", double(b.shutdown()));
	return ok ? 0 : 1;
}

} // namespace switch_bench_parts
