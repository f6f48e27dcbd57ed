// What an idle transition costs the machine: with its next switch's first
// pictures held ready, it keeps no playback thread (no demuxer, decoder or
// timer: the pictures are held, not the playback that made them), the
// module's own threads sleep until something happens, and a switch leaves
// no more threads behind than there were before it. A thread that polls
// wakes hundreds of times a second (a 1 ms poll: about 1000), each wake a
// voluntary context switch that the kernel counts per thread.

#include "clip-watch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

// Wakes a thread may take in the idle second: room for the tail of getting
// ready (the pictures within the lead still converted after the first is
// announced: 14 wakes of a 1080p60 clip's timer, none in the second after)
// and a rare wake-up of its own, far below a 10 ms poll (100) or a 1 ms one
// (about 1000).
constexpr long long idle_wakes_per_thread = 30;

struct thread_sample {
	std::string name;
	long long switches = 0; // voluntary context switches since the thread began
};

std::string first_line(const std::filesystem::path &path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	return line;
}

long long voluntary_switches(const std::filesystem::path &status)
{
	std::ifstream in(status);
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string key;
		long long value = -1;
		if (fields >> key >> value && key == "voluntary_ctxt_switches:")
			return value;
	}
	return -1;
}

// This process's threads named "quorvel ...", by thread id. A thread that
// ends while it is read is left out.
std::map<std::string, thread_sample> quorvel_threads()
{
	std::map<std::string, thread_sample> threads;
	std::error_code error;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
		std::string name = first_line(task.path() / "comm");
		if (name.rfind("quorvel", 0) != 0)
			continue;
		long long switches = voluntary_switches(task.path() / "status");
		if (switches >= 0)
			threads[task.path().filename().string()] = {name, switches};
	}
	return threads;
}

struct idle_case {
	const char *name;
	const char *clip;
	bool after_a_switch; // a run played through before the transition idles
};

// A failing case is named in gtest's report, not shown as its bytes.
void PrintTo(const idle_case &c, std::ostream *out)
{
	*out << c.name;
}

constexpr idle_case idle_cases[] = {
    {"fresh", "index_vp9_alpha.webm", false},
    {"after_a_switch", "index_vp9_alpha.webm", true},
    // Pictures of megabytes: the packets of the few pictures ahead fill the
    // demuxer's queue, so reading waits for room while the standby is held.
    {"large_packets_fresh", "index_prores4444_1080p60.mov", false},
    {"large_packets_after_a_switch", "index_prores4444_1080p60.mov", true},
};

// The module's own threads, which every transition has whatever it
// holds: the settings worker and the reaper of playbacks. Every other
// "quorvel ..." thread belongs to a playback (the engine's demuxer, decode
// and timer threads, and the codec's threads, which take their name).
bool playback_thread(const std::string &name)
{
	return name != "quorvel prepare" && name != "quorvel reaper";
}

class idle_cost : public watching_test, public testing::WithParamInterface<idle_case> {
      protected:
	// Watches the ready transition over one idle second: no thread may
	// wake more than a few times, and none may belong to a playback at its
	// end. The count of "quorvel ..." threads then.
	size_t idle_second(obs_source_t *t);
};

size_t idle_cost::idle_second(obs_source_t *t)
{
	std::map<std::string, thread_sample> before = quorvel_threads();
	EXPECT_FALSE(before.empty()) << "no thread named \"quorvel ...\" to watch";
	// The second measured: nothing is asked of the transition in it.
	std::this_thread::sleep_for(1s);
	std::map<std::string, thread_sample> after = quorvel_threads();
	EXPECT_TRUE(quorvel_host::transition_ready(t))
	    << "the standby was not held over the second";

	for (const auto &[tid, sample] : after) {
		auto earlier = before.find(tid);
		long long wakes =
		    sample.switches - (earlier != before.end() ? earlier->second.switches : 0);
		printf("thread %s \"%s\": %lld voluntary context switches in the idle second%s\n",
		       tid.c_str(), sample.name.c_str(), wakes,
		       earlier == before.end() ? " (began in it)" : "");
		EXPECT_LE(wakes, idle_wakes_per_thread)
		    << "thread " << tid << " \"" << sample.name << "\" wakes while idle";
	}
	for (const auto &[tid, sample] : before)
		if (!after.count(tid))
			printf("thread %s \"%s\": ended in the idle second\n", tid.c_str(),
			       sample.name.c_str());
	for (const auto &[tid, sample] : after)
		EXPECT_FALSE(playback_thread(sample.name))
		    << "thread " << tid << " \"" << sample.name
		    << "\" of a playback is held by the idle transition";
	return after.size();
}

TEST_P(idle_cost, a_held_standby_keeps_no_playback_and_leaves_the_threads_asleep)
{
	obs_source_t *t = make_transition(fixtures::clip(GetParam().clip), 2);
	ASSERT_NE(t, nullptr);
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(wait_until_ready(t));
	size_t threads = idle_second(t);
	if (!GetParam().after_a_switch)
		return;

	// How the run plays is for other tests; here it only has to end.
	EXPECT_FALSE(watch_switch(t, 0.0f, 10s).empty());
	host->set_manual_time(t, 1.0f); // the switch ends on scene B
	ASSERT_TRUE(wait_until_ready(t));
	EXPECT_LE(idle_second(t), threads) << "the switch left threads behind";
}

INSTANTIATE_TEST_SUITE_P(cases, idle_cost, testing::ValuesIn(idle_cases),
			 [](const testing::TestParamInfo<idle_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
