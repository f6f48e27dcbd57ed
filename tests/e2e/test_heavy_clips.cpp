// Clips that are hard on the machine: one it cannot decode in real time, and
// one at 4096x2160. A late machine draws the newest picture that is ready,
// never one before its time, and the run keeps its fixed length; a large
// clip still has its first picture on screen in a switch's first frame.
//
// Every render the transition reports is paired with the output frame it
// made (same video time), so what the module says it drew is checked
// against what the output shows.

#include "clip-watch.h"

#include <obs.hpp>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

using namespace std::chrono_literals;
using namespace clip_watch;

// One render of the transition, at the video time of its output frame, with
// the switch's progress then.
struct timed_render {
	long long picture; // 1-based, 0 for an empty clip layer
	bool scene_b;
	long long due;
	uint64_t time;
	float t;
};

// Whether the i-th render began a run: the switch's progress went back (a
// new switch starts from 0, and one driven by hand can be sent back).
bool begins_run(const std::vector<timed_render> &renders, size_t i)
{
	return i == 0 || renders[i].t < renders[i - 1].t;
}

// What the graphics thread did during a test, each with the video time of
// its output frame: the transition's renders, the ends of its switches (the
// video's, and the whole switch's once its sound has ended too), and every
// graphics iteration (a lagging host leaves frame times out).
class switch_log {
      public:
	explicit switch_log(obs_source_t *t) : source(t)
	{
		signal_handler_t *signals = obs_source_get_signal_handler(source);
		signal_handler_connect(signals, "quorvel_render", on_render, this);
		signal_handler_connect(signals, "transition_video_stop", on_video_stop, this);
		signal_handler_connect(signals, "transition_stop", on_stop, this);
		obs_add_tick_callback(on_tick, this);
	}
	~switch_log()
	{
		obs_remove_tick_callback(on_tick, this);
		signal_handler_t *signals = obs_source_get_signal_handler(source);
		signal_handler_disconnect(signals, "quorvel_render", on_render, this);
		signal_handler_disconnect(signals, "transition_video_stop", on_video_stop, this);
		signal_handler_disconnect(signals, "transition_stop", on_stop, this);
	}
	switch_log(const switch_log &) = delete;
	switch_log &operator=(const switch_log &) = delete;

	std::vector<timed_render> renders() { return copy(render_list); }
	std::vector<uint64_t> video_stops() { return copy(video_stop_times); }
	std::vector<uint64_t> stops() { return copy(stop_times); }
	std::vector<uint64_t> ticks() { return copy(tick_times); }

      private:
	template <typename item> std::vector<item> copy(const std::vector<item> &list)
	{
		std::lock_guard lock(mutex);
		return list;
	}
	static void on_render(void *data, calldata_t *cd)
	{
		auto *log = static_cast<switch_log *>(data);
		std::lock_guard lock(log->mutex);
		log->render_list.push_back({calldata_int(cd, "picture"),
					    calldata_bool(cd, "scene_b"), calldata_int(cd, "due"),
					    obs_get_video_frame_time(),
					    obs_transition_get_time(log->source)});
	}
	static void note(switch_log *log, std::vector<uint64_t> switch_log::*list)
	{
		std::lock_guard lock(log->mutex);
		(log->*list).push_back(obs_get_video_frame_time());
	}
	static void on_video_stop(void *data, calldata_t *)
	{
		note(static_cast<switch_log *>(data), &switch_log::video_stop_times);
	}
	static void on_stop(void *data, calldata_t *)
	{
		note(static_cast<switch_log *>(data), &switch_log::stop_times);
	}
	static void on_tick(void *data, float)
	{
		note(static_cast<switch_log *>(data), &switch_log::tick_times);
	}

	obs_source_t *source;
	std::mutex mutex;
	// Guarded by mutex.
	std::vector<timed_render> render_list;
	std::vector<uint64_t> video_stop_times;
	std::vector<uint64_t> stop_times;
	std::vector<uint64_t> tick_times;
};

class heavy_clip_test : public watching_test {
      protected:
	// Output frames read back, by video time.
	std::map<uint64_t, observed> shown;

	void keep_frames()
	{
		for (const quorvel_host::captured_frame &f : host->take_frames())
			shown[f.timestamp] = {clip_index_of(f), scene_of(f)};
	}

	// Keeps the output frames until done() holds or the time is up.
	template <typename pred> bool keep_frames_until(pred done, std::chrono::seconds limit)
	{
		auto end = std::chrono::steady_clock::now() + limit;
		while (std::chrono::steady_clock::now() < end) {
			host->wait_frames(1, 100ms);
			keep_frames();
			if (done())
				return true;
		}
		return false;
	}

	static uint64_t frame_ns() { return 1000000000 / 60; }

	// Each render of the list whose output frame was captured shows what the
	// render reported: the picture, and the scene under the clip. Returns
	// how many were paired.
	size_t expect_output_shows(const std::vector<timed_render> &renders)
	{
		size_t paired = 0;
		for (const timed_render &r : renders) {
			auto frame = shown.find(r.time);
			if (frame == shown.end())
				continue;
			paired++;
			EXPECT_EQ(frame->second.index, r.picture - 1)
			    << "the output at " << r.time << " does not show the picture reported";
			if (r.picture > 0) {
				EXPECT_EQ(frame->second.scene, r.scene_b ? 'B' : 'A')
				    << "the output at " << r.time
				    << " does not show the scene reported";
			}
		}
		return paired;
	}

	// One automatic switch of t from scene A to B, kept watching until a
	// few frames after its video ended.
	void play_automatic_switch(obs_source_t *t, switch_log &log)
	{
		host->set_transition_source(t, scene_a);
		host->set_output(t);
		// The host asks for 300 ms, OBS's usual length; the clip's own
		// applies.
		ASSERT_TRUE(host->start_transition(t, scene_b, false, 300));
		ASSERT_TRUE(keep_frames_until(
		    [&] {
			    std::vector<uint64_t> stops = log.video_stops();
			    return !stops.empty() && !shown.empty() &&
				   shown.rbegin()->first > stops.front() + 3 * frame_ns();
		    },
		    20s))
		    << "the switch never ended";
	}
};

// Keeps the calling thread, and every thread it starts from then on, on the
// one CPU it runs on; gives every thread of the process the CPUs it had back
// when it goes.
class one_cpu {
      public:
	// On `count` of the CPUs the process may run on (the one it is on
	// first).
	explicit one_cpu(int count = 1)
	{
		CPU_ZERO(&before);
		if (sched_getaffinity(0, sizeof(before), &before) != 0)
			return;
		int cpu = sched_getcpu();
		for (int i = 0; (cpu < 0 || !CPU_ISSET(cpu, &before)) && i < CPU_SETSIZE; i++)
			cpu = CPU_ISSET(i, &before) ? i : -1;
		cpu_set_t only;
		CPU_ZERO(&only);
		CPU_SET(cpu, &only);
		for (int i = 0; CPU_COUNT(&only) < count && i < CPU_SETSIZE; i++)
			if (CPU_ISSET(i, &before))
				CPU_SET(i, &only);
		pinned =
		    CPU_COUNT(&only) == count && sched_setaffinity(0, sizeof(only), &only) == 0;
	}
	~one_cpu()
	{
		// Threads the host leaves behind (a graphics driver's) go back too.
		std::error_code error;
		for (const auto &task :
		     std::filesystem::directory_iterator("/proc/self/task", error)) {
			pid_t tid = pid_t(std::atol(task.path().filename().c_str()));
			sched_setaffinity(tid, sizeof(before), &before);
		}
		sched_setaffinity(0, sizeof(before), &before);
	}
	one_cpu(const one_cpu &) = delete;
	one_cpu &operator=(const one_cpu &) = delete;

	bool pinned = false;

      private:
	cpu_set_t before;
};

// The whole host on one CPU: the clip's decoder and converter, the host's
// graphics thread and the software renderer take turns on it.
class one_cpu_host : public heavy_clip_test {
      protected:
	std::unique_ptr<one_cpu> cpu;

	void SetUp() override
	{
		cpu = std::make_unique<one_cpu>();
		ASSERT_TRUE(cpu->pinned) << "cannot keep the test on one CPU";
		heavy_clip_test::SetUp();
	}
	void TearDown() override
	{
		heavy_clip_test::TearDown();
		cpu.reset();
	}
};

// What one run of the heavy clip showed, render by render.
struct late_run {
	size_t late = 0;          // renders that drew an earlier picture than the due one
	long long last_drawn = 0; // the picture of the run's last render within its length
	long long last_due = 0;   // and the picture due there
};

// Checks every render of a run of a clip of `pictures` at the output's rate:
// each is due the picture of its frame on the run's timeline, draws one not
// after it and not before the one drawn last, with the scene its picture
// says; after the clip's length the clip layer is empty.
late_run check_late_run(const std::vector<timed_render> &renders, long long pictures, long long cut,
			uint64_t frame_ns)
{
	late_run run;
	long long last = 0;
	const uint64_t first = renders.front().time;
	for (const timed_render &r : renders) {
		long long k = (long long)((r.time - first + frame_ns / 2) / frame_ns);
		SCOPED_TRACE(testing::Message()
			     << "output frame " << k << " drew " << r.picture << ", due " << r.due);
		EXPECT_EQ(r.due, k + 1) << "the due picture left the run's timeline";
		if (r.due > pictures) {
			EXPECT_EQ(r.picture, 0) << "a picture after the clip's length";
			continue;
		}
		EXPECT_GE(r.picture, 1) << "no picture within the clip's length";
		EXPECT_LE(r.picture, r.due) << "a picture drawn before its time";
		EXPECT_GE(r.picture, last) << "pictures out of order";
		EXPECT_EQ(r.scene_b, r.picture >= cut)
		    << "the cut does not follow the picture drawn";
		last = r.picture;
		run.late += r.picture < r.due ? 1 : 0;
		run.last_drawn = r.picture;
		run.last_due = r.due;
	}
	return run;
}

// The video of a switch that began at `start` ends at its length as the
// output's clock counts it: not before, and in the first or the second
// graphics iteration from then on (the host rounds the switch's time either
// way), however many frame times a lagging host leaves out. The clip is not
// drawn after.
void expect_ends_at_length(uint64_t start, uint64_t length_ns, uint64_t frame_ns, uint64_t stop,
			   const std::vector<uint64_t> &ticks,
			   const std::vector<timed_render> &renders)
{
	const uint64_t end = start + length_ns - frame_ns / 2;
	EXPECT_GE(stop, end) << "the switch ended " << (end - stop) / 1000000 << " ms early";
	std::vector<uint64_t> from_end;
	std::copy_if(ticks.begin(), ticks.end(), std::back_inserter(from_end),
		     [end](uint64_t tick) { return tick >= end; });
	ASSERT_FALSE(from_end.empty());
	EXPECT_LE(stop, from_end[std::min<size_t>(1, from_end.size() - 1)])
	    << "the switch went on " << (stop - start) / 1000000 << " ms for a clip of "
	    << length_ns / 1000000 << " ms";
	EXPECT_LE(renders.back().time, stop) << "the clip was drawn after the switch ended";
}

// A clip this machine cannot play in real time: 1080p60 ProRes 4444 with
// the whole host on one CPU. The output draws each frame the newest picture
// that is ready, later and later behind the due one but never ahead of it,
// and the switch still ends at the clip's length.
TEST_F(one_cpu_host, a_clip_slower_than_real_time_is_late_never_early_and_keeps_its_length)
{
	const long long pictures = 60; // one second
	const long long cut = 10;
	obs_source_t *t = make_transition(fixtures::clip("index_prores4444_1080p60.mov"), cut);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), pictures);
	ASSERT_TRUE(wait_until_ready(t, 30s));
	switch_log log(t);
	play_automatic_switch(t, log);
	ASSERT_FALSE(HasFatalFailure());

	std::vector<timed_render> renders = log.renders();
	ASSERT_FALSE(renders.empty()) << "the switch drew nothing";
	EXPECT_EQ(renders.front().picture, 1) << "the run's first frame";
	late_run run = check_late_run(renders, pictures, cut, frame_ns());

	// The condition was there: the playback fell behind its timeline.
	EXPECT_GT(run.late, 0u) << "no late frame: the clip was not too heavy";
	EXPECT_LT(double(run.last_drawn), 0.9 * double(run.last_due))
	    << "picture " << run.last_drawn << " was drawn when " << run.last_due
	    << " was due: the clip played near real time on one CPU, so nothing was late";

	expect_ends_at_length(renders.front().time, 1000000000, frame_ns(),
			      log.video_stops().front(), log.ticks(), renders);
	size_t paired = expect_output_shows(renders);
	EXPECT_GE(paired * 2, renders.size()) << "too few renders were seen on the output";
	RecordProperty("late_frames", int(run.late));
	RecordProperty("last_drawn", int(run.last_drawn));
	RecordProperty("last_due", int(run.last_due));
	RecordProperty("host_lagged_frames", int(host->lagged_frames()));
}

// Two CPUs: too few for the clip live (it plays at about 1.65 times its
// length there), but the graphics thread and the rest of the host have one
// of their own.
class two_cpu_host : public heavy_clip_test {
      protected:
	std::unique_ptr<one_cpu> cpus;

	void SetUp() override
	{
		cpus = std::make_unique<one_cpu>(2);
		ASSERT_TRUE(cpus->pinned) << "cannot keep the test on two CPUs";
		heavy_clip_test::SetUp();
	}
	void TearDown() override
	{
		heavy_clip_test::TearDown();
		cpus.reset();
	}
};

// The same clip preloaded: once the store holds it, the switch decodes
// nothing, and every frame the host renders draws the picture due.
TEST_F(two_cpu_host, a_preloaded_clip_slower_than_real_time_draws_every_picture_when_due)
{
	const long long pictures = 60;
	const long long cut = 10;
	preload = true;
	obs_source_t *t = make_transition(fixtures::clip("index_prores4444_1080p60.mov"), cut);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t, 60s));
	switch_log log(t);
	play_automatic_switch(t, log);
	ASSERT_FALSE(HasFatalFailure());

	std::vector<timed_render> renders = log.renders();
	ASSERT_FALSE(renders.empty()) << "the switch drew nothing";
	EXPECT_EQ(renders.front().picture, 1) << "the run's first frame";
	late_run run = check_late_run(renders, pictures, cut, frame_ns());
	std::string late;
	for (const timed_render &r : renders)
		if (r.picture < r.due && r.due <= pictures)
			late.append(" ")
			    .append(std::to_string(r.picture))
			    .append("/")
			    .append(std::to_string(r.due));
	// A sanitizer's build reads and uploads several times slower: it is
	// held to the order and the length alone, as a late machine is.
	if (!sanitized_build) {
		EXPECT_EQ(run.late, 0u)
		    << "renders drew an earlier picture than the due one:" << late;
		EXPECT_EQ(run.last_drawn, run.last_due);
	}
	expect_ends_at_length(renders.front().time, 1000000000, frame_ns(),
			      log.video_stops().front(), log.ticks(), renders);
	RecordProperty("host_lagged_frames", int(host->lagged_frames()));
}

class large_clip : public heavy_clip_test {
      protected:
	obs_source_t *t = nullptr;
	switch_log *log = nullptr;

	// Waits for the first run that begins after `mark` (an index into the
	// renders), and for its first output frame, and checks that both the
	// render and the output show picture 1. A failure lists what the run's
	// first frames drew.
	void expect_first_picture(size_t mark, const char *situation)
	{
		SCOPED_TRACE(situation);
		size_t first = 0;
		std::vector<timed_render> r;
		bool found = keep_frames_until(
		    [&] {
			    r = log->renders();
			    for (first = mark; first < r.size() && !begins_run(r, first); first++) {
			    }
			    return first < r.size() && shown.count(r[first].time);
		    },
		    10s);
		ASSERT_TRUE(found) << "no run began, or its first frame never came out";
		keep_frames_until([&] { return log->renders().size() >= first + 12; }, 2s);
		r = log->renders();
		std::string frames;
		for (size_t i = first; i < r.size() && i < first + 12; i++)
			frames += "\n  " +
				  std::to_string((r[i].time - r[first].time + frame_ns() / 2) /
						 frame_ns()) +
				  ": drew " + std::to_string(r[i].picture) + ", due " +
				  std::to_string(r[i].due);
		EXPECT_EQ(r[first].due, 1);
		EXPECT_EQ(r[first].picture, 1) << "the run's output frames:" << frames;
		EXPECT_EQ(shown[r[first].time].index, 0)
		    << "the output showed another picture first";
	}

	bool wait_until_done(size_t stops_before)
	{
		return keep_frames_until([&] { return log->stops().size() > stops_before; }, 10s);
	}

	// Waits until a run that began after `mark` has been due picture n.
	bool wait_for_due(size_t mark, long long n)
	{
		return keep_frames_until(
		    [&] {
			    std::vector<timed_render> r = log->renders();
			    size_t i = mark;
			    while (i < r.size() && !begins_run(r, i))
				    i++;
			    for (; i < r.size(); i++)
				    if (r[i].due >= n)
					    return true;
			    return false;
		    },
		    10s);
	}

	// What the renders since `mark` were, for a failure's message.
	std::string renders_since(size_t mark)
	{
		std::vector<timed_render> r = log->renders();
		std::string text = std::to_string(r.size() > mark ? r.size() - mark : 0) +
				   " renders since, " + std::to_string(log->ticks().size()) +
				   " graphics iterations in all; the last renders:";
		for (size_t i = r.size() > mark + 6 ? r.size() - 6 : mark; i < r.size(); i++)
			text += "\n  t " + std::to_string(r[i].t) + ": drew " +
				std::to_string(r[i].picture) + ", due " + std::to_string(r[i].due);
		return text;
	}

	// Sends the switch on from here by hand: a new run when t goes back.
	// Returns the mark of the renders that follow.
	size_t restart_at(float progress)
	{
		size_t mark = log->renders().size();
		host->set_manual_time(t, progress);
		return mark;
	}

	// Moves a switch driven by hand forward, and waits until a render had
	// that progress (so that a later change comes in a later frame).
	bool move_to(float progress)
	{
		host->set_manual_time(t, progress);
		return keep_frames_until(
		    [&] {
			    std::vector<timed_render> r = log->renders();
			    return !r.empty() && r.back().t == progress;
		    },
		    10s);
	}

	void update_clip(const std::string &clip, long long cut)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", clip.c_str());
		obs_data_set_int(settings, "cutFrame", cut);
		obs_source_update(t, settings);
	}
};

// A 4096x2160 clip has picture 1 on screen in the first output frame of
// every switch: in the frame of the transition's creation, a second switch,
// one in the frame of its activation, one in the frame of an update to the
// clip and the first after it, and a switch that comes mid-run.
TEST_F(large_clip, starts_every_switch_with_its_first_picture)
{
	const std::string clip = fixtures::clip("index_h264_4096x2160.mp4");
	t = make_transition(clip, 8);
	ASSERT_NE(t, nullptr);
	switch_log renders(t);
	log = &renders;
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 300));
	expect_first_picture(0, "switch in the frame of creation");
	ASSERT_EQ(setting_int(t, "numberOfFrames"), 15);

	ASSERT_TRUE(wait_until_done(0));
	size_t mark = log->renders().size();
	ASSERT_TRUE(host->start_transition(t, scene_a, false, 300));
	expect_first_picture(mark, "a second switch");

	// Deactivated, then a switch in the frame of its activation.
	ASSERT_TRUE(wait_until_done(1));
	host->set_output(nullptr);
	quorvel_host::captured_frame without;
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(host->next_frame(&without, 5s));
	mark = log->renders().size();
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 300));
	expect_first_picture(mark, "switch in the frame of activation");

	// Another clip, then the large one again by an update with a switch at
	// once (the other clip stays in force until the large one is ready),
	// and the first switch once it is.
	ASSERT_TRUE(wait_until_done(2));
	update_clip(fixtures::clip("index_30fps.mov"), 10);
	ASSERT_TRUE(keep_frames_until([&] { return setting_int(t, "numberOfFrames") == 30; }, 10s));
	ASSERT_TRUE(wait_until_ready(t));
	update_clip(clip, 8);
	mark = log->renders().size();
	ASSERT_TRUE(host->start_transition(t, scene_a, false, 300));
	expect_first_picture(mark, "switch in the frame of an update to the clip");
	ASSERT_TRUE(wait_until_done(3));
	ASSERT_TRUE(keep_frames_until([&] { return setting_int(t, "numberOfFrames") == 15; }, 10s));
	ASSERT_TRUE(wait_until_ready(t));
	mark = log->renders().size();
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 300));
	expect_first_picture(mark, "first switch after the update");

	// A switch that comes mid-run (driven by hand: t goes back).
	ASSERT_TRUE(wait_until_done(4));
	mark = log->renders().size();
	begin_manual_switch(t);
	expect_first_picture(mark, "a manual switch");
	ASSERT_TRUE(move_to(0.5f)) << renders_since(mark);
	ASSERT_TRUE(wait_for_due(mark, 10)) << renders_since(mark);
	// The next run's playback has its first picture ready by now on a
	// machine that keeps up; on a slow one (a sanitizer build under load)
	// its 4096x2160 pictures can take longer than the ten the run has shown.
	ASSERT_TRUE(keep_frames_until([&] { return quorvel_host::transition_ready(t); }, 10s))
	    << "the next run's playback never got ready";
	mark = restart_at(0.2f);
	expect_first_picture(mark, "switch mid-run");
}

} // namespace
