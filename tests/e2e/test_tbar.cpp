// How the switch's time t moves, as OBS's Studio Mode T-bar and its
// automatic switches move it, end to end in the real host: a T-bar pulled
// back (t going back over several frames) holds the old scene alone until
// it moves forward again, and an automatic switch whose first frame is at
// t = 0 shows picture 1 there.

#include "clip-watch.h"

#include <cfloat>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;
using tbar = watching_test;

// Each render of the transition with the switch's time t it drew.
struct t_log {
	struct entry {
		float t;
		long long picture; // 1-based, 0: none
		bool scene_b;
		long long run_frame; // -1: no run
	};
	std::mutex mutex;
	std::vector<entry> entries; // guarded by mutex
	obs_source_t *source;

	explicit t_log(obs_source_t *t) : source(t)
	{
		signal_handler_connect(obs_source_get_signal_handler(source), "quorvel_render",
				       on_render, this);
	}
	~t_log()
	{
		signal_handler_disconnect(obs_source_get_signal_handler(source), "quorvel_render",
					  on_render, this);
	}
	// Runs inside the transition's render: the time is this frame's.
	static void on_render(void *data, calldata_t *cd)
	{
		auto *log = static_cast<t_log *>(data);
		std::lock_guard lock(log->mutex);
		log->entries.push_back({obs_transition_get_time(log->source),
					calldata_int(cd, "picture"), calldata_bool(cd, "scene_b"),
					calldata_int(cd, "run_frame")});
	}
	std::vector<entry> take()
	{
		std::lock_guard lock(mutex);
		return std::move(entries);
	}
};

// Work done on the graphics thread in its tick, before the frame renders:
// a new manual time in each tick, as OBS's easing of the T-bar sets it, or
// a switch started after the frame's time was taken.
class tick_work {
      public:
	explicit tick_work(std::function<bool()> step_) : step(std::move(step_))
	{
		obs_add_tick_callback(on_tick, this);
	}
	~tick_work() { obs_remove_tick_callback(on_tick, this); }
	// Waits until the step said it is done.
	bool wait(std::chrono::milliseconds limit = 10s)
	{
		std::unique_lock lock(mutex);
		return cond.wait_for(lock, limit, [this] { return done; });
	}

      private:
	static void on_tick(void *data, float)
	{
		auto *work = static_cast<tick_work *>(data);
		std::lock_guard lock(work->mutex);
		if (!work->done && work->step()) {
			work->done = true;
			work->cond.notify_all();
		}
	}
	std::function<bool()> step; // graphics thread only
	std::mutex mutex;
	std::condition_variable cond;
	bool done = false; // guarded by mutex
};

// A switch is in progress while the transition has a source B.
bool switching(obs_source_t *t)
{
	OBSSourceAutoRelease b = obs_transition_get_source(t, OBS_TRANSITION_SOURCE_B);
	return b != nullptr;
}

// Where the pulled-back T-bar comes to rest: OBS 32 eases it back to 0.01
// and holds it there; OBS 29 eases it to 0 (its start, here the smallest
// positive time: at 0 exactly OBS 32 cancels the switch).
class pulled_back : public tbar, public testing::WithParamInterface<float> {};

TEST_P(pulled_back, shows_the_old_scene_alone_until_it_moves_forward)
{
	const float rest = GetParam();
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	{
		render_log log(t);
		begin_manual_switch(t);
		host->set_manual_time(t, 0.5f);
		ASSERT_TRUE(log.wait_for_picture(8)); // the run is under way
	}

	// Back in steps of 0.05, one in every tick, then held at rest.
	t_log renders(t);
	std::vector<float> steps;
	for (float v = 0.45f; v > rest; v -= 0.05f)
		steps.push_back(v);
	size_t next = 0;
	int held = 0;
	{
		tick_work back([&] {
			obs_transition_set_manual_time(t, next < steps.size() ? steps[next] : rest);
			next++;
			return next > steps.size() && ++held > 30;
		});
		ASSERT_TRUE(back.wait()) << "the ticks stopped";
	}
	host->take_frames();
	quorvel_host::captured_frame frame;
	ASSERT_TRUE(host->next_frame(&frame, 10s));
	EXPECT_TRUE(shows_only_scene(frame, 'A')) << "the held switch shows more than scene A";

	// The first step back begins a run as any does; from the second on the
	// switch is being taken back: no picture, no cut, no run.
	std::vector<t_log::entry> logged = renders.take();
	size_t first = 0;
	while (first < logged.size() && !(logged[first].t < 0.475f))
		first++;
	ASSERT_LT(first + 1, logged.size()) << "the steps back were never rendered";
	EXPECT_EQ(logged[first].picture, 1) << "a step back begins a run";
	int at_rest = 0;
	for (size_t i = first + 1; i < logged.size(); i++) {
		SCOPED_TRACE(testing::Message() << "render " << i << " at t " << logged[i].t);
		EXPECT_EQ(logged[i].picture, 0);
		EXPECT_FALSE(logged[i].scene_b);
		EXPECT_EQ(logged[i].run_frame, -1);
		at_rest += logged[i].t == rest;
	}
	EXPECT_GE(at_rest, 20) << "the hold at rest was not watched";

	// Forward past the rest: a run from picture 1, played out.
	expect_frame_exact_run(run_at(t, rest + 0.05f), 24, 12);
}

INSTANTIATE_TEST_SUITE_P(rests, pulled_back, testing::Values(0.01f, FLT_MIN));

// An automatic switch started after its first frame's time was taken (in
// the graphics tick, before the transition renders) draws that frame at
// t = 0: it is the switch's start, not a held one, and shows picture 1.
TEST_F(tbar, an_automatic_switch_first_drawn_at_zero_shows_picture_one)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	host->set_output(t);
	// The second switch follows a run played to its end.
	for (int n = 0; n < 2; n++) {
		SCOPED_TRACE(testing::Message() << "switch " << n + 1);
		host->set_transition_source(t, scene_a);
		ASSERT_TRUE(wait_until_ready(t));
		render_log log(t);
		t_log times(t);
		{
			tick_work start([&] {
				return obs_transition_start(t, OBS_TRANSITION_MODE_AUTO, 1000,
							    scene_b);
			});
			ASSERT_TRUE(start.wait());
		}
		uint64_t first = log.first_frame_time(10s);
		ASSERT_NE(first, 0u) << "the switch never rendered";
		expect_frame_exact_run(watch_logged(&log, first - 1, 4000ms), 24, 12);
		std::vector<t_log::entry> logged = times.take();
		ASSERT_GE(logged.size(), 2u);
		EXPECT_EQ(logged[0].t, 0.0f) << "the switch's first frame was not at t = 0";
		EXPECT_EQ(logged[0].picture, 1);
		EXPECT_EQ(logged[0].run_frame, 0);
		EXPECT_GT(logged[1].t, 0.0f);
		// The switch ends by itself.
		for (int i = 0; i < 300 && switching(t); i++)
			host->wait_frames(1, 100ms);
		ASSERT_FALSE(switching(t)) << "the switch never ended";
	}
}

// A T-bar held at its start and then set to its end finishes the switch
// with no frame between: the next switch still begins a run at its first
// frame and plays the clip whole.
TEST_F(tbar, a_switch_ended_from_its_start_leaves_the_next_whole)
{
	obs_source_t *t = make_transition(fixtures::clip("index_vp9_alpha.webm"), 12);
	ASSERT_TRUE(wait_until_ready(t));
	render_log log(t);
	begin_manual_switch(t);
	ASSERT_TRUE(log.wait_for([](const std::vector<render_log::entry> &e) {
		return e.size() >= 3;
	})) << "the held switch was not drawn";
	host->set_manual_time(t, 1.0f);
	ASSERT_TRUE(wait_until_done(t));
	ASSERT_TRUE(wait_until_ready(t));

	expect_frame_exact_run(watch_switch(t), 24, 12);
}

} // namespace
