#pragma once

// Watching a clip run in the real host: every output frame is read back for
// the clip picture it shows (the clip's frame-index strip) and the scene
// under the transparent part of the clip.

#include "module-test.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace clip_watch {

using namespace std::chrono_literals;

struct observed {
	int index; // clip picture shown (0-based), -1 for an empty clip layer
	int scene; // 'A', 'B' or 0
	// False for a frame the host did not render in time: libobs sends its
	// previous frame again, which says nothing about the transition.
	bool rendered = true;
};

// What each render of the transition reports through its signal.
struct render_log {
	struct entry {
		long long picture; // 1-based, 0: no clip picture drawn
		bool scene_b;
		long long due;
		uint64_t frame_time; // the output frame's video time
		long long uploaded;  // bytes written into textures in this render
		bool cpu_converted;  // the picture drawn went through the scaler
		long long run_frame; // output frames since the run's first, -1: no run
		bool stored;         // the picture drawn came from the clip store
		bool converted;      // this render turned a new picture's planes into RGBA
	};
	std::mutex mutex;
	std::condition_variable cond; // signalled on every render
	std::vector<entry> entries;   // guarded by mutex
	obs_source_t *source = nullptr;

	explicit render_log(obs_source_t *t) : source(t)
	{
		signal_handler_connect(obs_source_get_signal_handler(source), "quorvel_render",
				       on_render, this);
	}
	~render_log()
	{
		signal_handler_disconnect(obs_source_get_signal_handler(source), "quorvel_render",
					  on_render, this);
	}

	static void on_render(void *data, calldata_t *cd)
	{
		auto *log = static_cast<render_log *>(data);
		std::lock_guard lock(log->mutex);
		log->entries.push_back({calldata_int(cd, "picture"), calldata_bool(cd, "scene_b"),
					calldata_int(cd, "due"), obs_get_video_frame_time(),
					calldata_int(cd, "uploaded"),
					calldata_bool(cd, "cpu_converted"),
					calldata_int(cd, "run_frame"), calldata_bool(cd, "stored"),
					calldata_bool(cd, "converted")});
		log->cond.notify_all();
	}
	std::vector<entry> take()
	{
		std::lock_guard lock(mutex);
		return std::move(entries);
	}
	// Waits until the renders logged so far satisfy done; false on timeout.
	template <typename pred> bool wait_for(pred done, std::chrono::milliseconds limit = 10s)
	{
		std::unique_lock lock(mutex);
		return cond.wait_for(lock, limit, [&] { return done(entries); });
	}
	// Waits until a render logged so far has drawn picture n or a later one.
	bool wait_for_picture(long long n)
	{
		return wait_for([n](const std::vector<entry> &entries) {
			for (const entry &e : entries)
				if (e.picture >= n)
					return true;
			return false;
		});
	}
	// The video time of the first render logged at `from` or later that is
	// a run's first frame, waiting up to the limit for one; 0 when none came.
	uint64_t run_start(uint64_t from, std::chrono::milliseconds limit = 10s)
	{
		uint64_t start = 0;
		wait_for(
		    [from, &start](const std::vector<entry> &logged) {
			    for (const entry &e : logged)
				    if (e.frame_time >= from && e.run_frame == 0)
					    return (start = e.frame_time) != 0;
			    return false;
		    },
		    limit);
		return start;
	}
	// The video time of the first render logged, waiting up to the limit
	// for one; 0 when none came.
	uint64_t first_frame_time(std::chrono::milliseconds limit)
	{
		std::unique_lock lock(mutex);
		cond.wait_for(lock, limit, [this] { return !entries.empty(); });
		return entries.empty() ? 0 : entries.front().frame_time;
	}
};

// Output at 60 fps, so that every picture of a 30 fps clip is seen.
class watching_test : public module_test {
      protected:
	void SetUp() override
	{
		options.fps_num = 60;
		module_test::SetUp();
	}

	// Every frame captured over the given time, read back.
	std::vector<observed> watch(std::chrono::milliseconds span)
	{
		host->take_frames();
		std::this_thread::sleep_for(span);
		std::vector<observed> seen;
		for (const quorvel_host::captured_frame &f : host->take_frames())
			seen.push_back({clip_index_of(f), scene_of(f)});
		return seen;
	}

	// Updates a transition whose switch is held part-way: the host hands the
	// update over in its next tick, and the transition begins a new run with
	// it (once the new clip is ready). Returns once that run has begun and
	// the run after it can start with its first picture too.
	void update_held_switch(obs_source_t *t, obs_data_t *settings)
	{
		render_log log(t);
		uint64_t before = obs_get_video_frame_time();
		obs_source_update(t, settings);
		ASSERT_NE(log.run_start(before + 1), 0u) << "the update began no run";
		ASSERT_TRUE(wait_until_ready(t));
	}

	// Waits until the host's switch has ended: the transition then has no
	// destination any more.
	bool wait_until_done(obs_source_t *t)
	{
		quorvel_host::captured_frame f;
		for (int i = 0; i < 600; i++) {
			OBSSourceAutoRelease to =
			    obs_transition_get_source(t, OBS_TRANSITION_SOURCE_B);
			if (!to)
				return true;
			host->next_frame(&f, 1s);
		}
		return false;
	}

	using inspector =
	    std::function<void(const quorvel_host::captured_frame &, const observed &)>;

	// Starts a manual switch to B (at the given progress) and watches its
	// run from the output frame of the module's first render of it until
	// the clip layer has been empty for a while after showing pictures, or
	// the time is up. The run's frames are found from the module's own log:
	// the host may render the run's first frame before the watch begins, or
	// leave a frame out of what it captures.
	std::vector<observed> watch_switch(obs_source_t *t, float progress = 0.0f,
					   std::chrono::milliseconds limit = 4000ms,
					   const inspector &inspect = {},
					   std::vector<render_log::entry> *renders = nullptr)
	{
		render_log log(t); // the transition renders only while it switches
		begin_manual_switch(t);
		if (testing::Test::HasFatalFailure())
			return {};
		if (progress != 0.0f)
			host->set_manual_time(t, progress);
		uint64_t first = log.first_frame_time(10s);
		if (!first) {
			ADD_FAILURE() << "the switch never rendered";
			return {};
		}
		return watch_logged(&log, first - 1, limit, inspect, renders);
	}

	// Sets the progress, which begins a new run (t going back), and watches
	// that run from its first render until the clip layer has been empty
	// for a while after showing pictures, or the time is up.
	std::vector<observed> run_at(obs_source_t *t, float progress,
				     std::chrono::milliseconds limit = 4000ms)
	{
		render_log log(t);
		uint64_t before = obs_get_video_frame_time();
		host->set_manual_time(t, progress);
		return watch_new_run(&log, before, limit);
	}

	// The frames from the first render of a run begun at the video time
	// `before` or later; a render at that frame time may already see what
	// changed.
	std::vector<observed> watch_new_run(render_log *log, uint64_t before,
					    std::chrono::milliseconds limit = 4000ms)
	{
		uint64_t start = log->run_start(before);
		if (!start) {
			ADD_FAILURE() << "no new run began";
			return {};
		}
		return watch_logged(log, start - 1, limit);
	}

	// The frames captured after the video time `after` (see watch_from),
	// marked by whether the module rendered them; the renders logged go to
	// `renders` when asked for.
	std::vector<observed> watch_logged(render_log *log, uint64_t after,
					   std::chrono::milliseconds limit,
					   const inspector &inspect = {},
					   std::vector<render_log::entry> *renders = nullptr)
	{
		std::vector<uint64_t> stamps;
		std::vector<observed> seen = watch_from(
		    after, limit, [&](const quorvel_host::captured_frame &f, const observed &o) {
			    stamps.push_back(f.timestamp);
			    if (inspect)
				    inspect(f, o);
		    });
		std::vector<render_log::entry> logged = log->take();
		mark_rendered(&seen, stamps, logged);
		if (renders)
			*renders = std::move(logged);
		return seen;
	}

	// Marks the frames that have no render of the transition at their time.
	static void mark_rendered(std::vector<observed> *seen, const std::vector<uint64_t> &stamps,
				  const std::vector<render_log::entry> &renders)
	{
		std::set<uint64_t> times;
		for (const render_log::entry &e : renders)
			times.insert(e.frame_time);
		for (size_t i = 0; i < seen->size() && i < stamps.size(); i++)
			(*seen)[i].rendered = times.count(stamps[i]) > 0;
	}

	// Every frame rendered after the video time `before`, until the clip
	// layer has stayed empty after the last picture or the time is up;
	// `inspect` sees each such frame as it was captured.
	std::vector<observed> watch_from(uint64_t before, std::chrono::milliseconds limit = 4000ms,
					 const inspector &inspect = {})
	{
		std::vector<observed> seen;
		auto end = std::chrono::steady_clock::now() + limit;
		int empty_after_pictures = 0;
		bool any_picture = false;
		while (std::chrono::steady_clock::now() < end && empty_after_pictures < 10) {
			host->wait_frames(1, 100ms);
			for (const quorvel_host::captured_frame &f : host->take_frames()) {
				if (f.timestamp <= before)
					continue;
				observed o = {clip_index_of(f), scene_of(f)};
				if (inspect)
					inspect(f, o);
				seen.push_back(o);
				any_picture |= o.index >= 0;
				empty_after_pictures =
				    any_picture && o.index < 0 ? empty_after_pictures + 1 : 0;
			}
		}
		return seen;
	}
};

// An index clip's run: its pictures from the first to the last in order,
// then an empty clip layer. `each` sees every frame (its number, what it
// shows, and whether the clip had ended by then) for checks of its own.
inline void
expect_pictures_in_order(const std::vector<observed> &seen, int pictures,
			 const std::function<void(size_t, const observed &, bool ended)> &each = {})
{
	int last = -1;
	bool ended = false;
	for (size_t i = 0; i < seen.size(); i++) {
		SCOPED_TRACE(testing::Message() << "frame " << i << " index " << seen[i].index);
		if (seen[i].index >= 0) {
			ASSERT_FALSE(ended) << "a picture after the clip had ended";
			EXPECT_TRUE(last >= 0 || seen[i].index == 0) << "the run must start at 0";
			EXPECT_GE(seen[i].index, last) << "pictures out of order";
			last = seen[i].index;
		} else if (last >= 0) {
			ended = true;
		}
		if (each)
			each(i, seen[i], ended);
	}
	EXPECT_EQ(last, pictures - 1) << "the last picture was never shown";
	EXPECT_TRUE(ended) << "the clip layer was not emptied after the last picture";
}

// In every frame the scene under the clip is B exactly when the picture
// shown is the cut-frame-th or later; pictures come in order from the
// first; the clip layer is empty after the last.
inline void expect_frame_exact_run(const std::vector<observed> &seen, int pictures, int cut_frame)
{
	ASSERT_FALSE(seen.empty());
	int last = -1;
	bool started = false;
	bool ended = false;
	for (size_t i = 0; i < seen.size(); i++) {
		const observed &o = seen[i];
		if (!o.rendered)
			continue;
		SCOPED_TRACE(testing::Message() << "frame " << i << " index " << o.index
						<< " scene " << char(o.scene ? o.scene : '?'));
		if (o.index >= 0) {
			ASSERT_FALSE(ended) << "a picture after the clip had ended";
			if (!started) {
				EXPECT_EQ(o.index, 0)
				    << "the run must start with the first picture";
			}
			started = true;
			EXPECT_GE(o.index, last) << "pictures out of order";
			EXPECT_LT(o.index, pictures);
			last = o.index;
			EXPECT_EQ(o.scene, o.index + 1 >= cut_frame ? 'B' : 'A');
		} else if (!started) {
			EXPECT_EQ(o.scene, 'A') << "before the first picture";
		} else {
			ended = true;
			EXPECT_EQ(o.scene, pictures >= cut_frame ? 'B' : 'A')
			    << "after the last picture";
		}
	}
	EXPECT_TRUE(started) << "no clip picture was ever shown";
	EXPECT_EQ(last, pictures - 1) << "the last picture was never shown";
	EXPECT_TRUE(ended) << "the clip layer was not emptied after the last picture";
}

// Ends the process with a message when a step takes far too long, so that
// a hang names its step instead of running into the test timeout.
class watchdog {
      public:
	watchdog(std::string label_, std::chrono::seconds limit) : label(std::move(label_))
	{
		thread = std::thread([this, limit] {
			std::unique_lock lock(mutex);
			if (!cond.wait_for(lock, limit, [this] { return done; })) {
				fprintf(stderr, "\"%s\" hangs\n", label.c_str());
				std::abort();
			}
		});
	}
	~watchdog()
	{
		{
			std::lock_guard lock(mutex);
			done = true;
		}
		cond.notify_one();
		thread.join();
	}

      private:
	std::string label;
	std::mutex mutex;
	std::condition_variable cond;
	bool done = false; // guarded by mutex
	std::thread thread;
};

} // namespace clip_watch
