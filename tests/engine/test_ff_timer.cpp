#include "ff-timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

namespace {

// A timer whose callback records the wall time of every firing and then
// runs the test's reaction to the n-th firing (n from 1) on the timer thread.
struct timer_probe {
	ff_timer timer{};
	bool running = false;
	std::function<void(timer_probe &, size_t n)> on_fire;

	std::mutex mutex;
	std::condition_variable fired;
	std::vector<int64_t> fires; // guarded by mutex

	~timer_probe()
	{
		if (running)
			ff_timer_free(&timer);
	}

	bool start()
	{
		running = ff_timer_init(&timer, callback, this);
		return running;
	}

	void stop()
	{
		ff_timer_free(&timer);
		running = false;
	}

	// Waits up to five seconds for the n-th firing.
	bool wait_for(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return fired.wait_for(lock, std::chrono::seconds(5),
				      [&] { return fires.size() >= n; });
	}

	std::vector<int64_t> times()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return fires;
	}

	static void callback(void *opaque)
	{
		auto *self = (timer_probe *)opaque;
		int64_t now = av_gettime_relative();
		size_t n;
		{
			std::lock_guard<std::mutex> lock(self->mutex);
			self->fires.push_back(now);
			n = self->fires.size();
		}
		if (self->on_fire)
			self->on_fire(*self, n);
		self->fired.notify_all();
	}
};

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST(ff_timer, fires_about_a_millisecond_after_init_without_a_schedule)
{
	timer_probe p;
	// Setting abort from the callback ends the thread.
	p.on_fire = [](timer_probe &self, size_t) { self.timer.abort = true; };

	int64_t begin = av_gettime_relative();
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));
	int64_t first = p.times()[0] - begin;
	EXPECT_GE(first, 1000) << "fired before its poll sleep";
	EXPECT_LT(first, 50000);

	sleep_ms(20);
	EXPECT_EQ(p.times().size(), 1u) << "fired after abort";

	// The thread has ended, so free only joins.
	int64_t free_begin = av_gettime_relative();
	p.stop();
	EXPECT_LT(av_gettime_relative() - free_begin, 50000);
}

TEST(ff_timer, fires_about_every_millisecond_while_nothing_is_scheduled)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n == 10)
			self.timer.abort = true;
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(10));

	std::vector<int64_t> t = p.times();
	for (size_t i = 1; i < t.size(); i++) {
		EXPECT_GE(t[i] - t[i - 1], 950) << "firing " << i;
		EXPECT_LT(t[i] - t[i - 1], 50000) << "firing " << i;
	}
}

// Delays scheduled from within the first firing, in order, and where the
// second firing must fall after the first.
struct reschedule_case {
	const char *name;
	std::vector<uint64_t> delays;
	int64_t at_least;
	int64_t below;
};

void PrintTo(const reschedule_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_timer_reschedule : public testing::TestWithParam<reschedule_case> {};

TEST_P(ff_timer_reschedule, the_earliest_wake_time_wins)
{
	const reschedule_case &c = GetParam();
	timer_probe p;
	p.on_fire = [&c](timer_probe &self, size_t n) {
		if (n == 1) {
			for (uint64_t delay : c.delays)
				ff_timer_schedule(&self.timer, delay);
		} else {
			self.timer.abort = true;
		}
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(2));

	std::vector<int64_t> t = p.times();
	int64_t interval = t[1] - t[0];
	EXPECT_GE(interval, c.at_least);
	EXPECT_LT(interval, c.below);
}

// A firing comes at its wake time plus the 1 ms poll.
INSTANTIATE_TEST_SUITE_P(
    cases, ff_timer_reschedule,
    testing::Values(
	// A passed wake time is replaced by now plus the delay.
	reschedule_case{"passed_wake_time_replaced", {30000}, 31000, 150000},
	// A pending earlier wake time survives a later schedule.
	reschedule_case{"earlier_survives_later", {1000, 400000}, 2000, 200000},
	// A later schedule can bring a pending wake time forward.
	reschedule_case{"later_brings_forward", {400000, 1000}, 2000, 200000},
	reschedule_case{"no_schedule_keeps_polling", {}, 1000, 50000}),
    [](const testing::TestParamInfo<reschedule_case> &info) { return info.param.name; });

TEST(ff_timer, a_callback_that_reschedules_itself_runs_at_its_own_pace)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n < 5)
			ff_timer_schedule(&self.timer, 20000);
		else
			self.timer.abort = true;
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(5));

	std::vector<int64_t> t = p.times();
	for (size_t i = 1; i < t.size(); i++) {
		EXPECT_GE(t[i] - t[i - 1], 21000) << "firing " << i;
		EXPECT_LT(t[i] - t[i - 1], 150000) << "firing " << i;
	}
	sleep_ms(30);
	EXPECT_EQ(p.times().size(), 5u);
}

// Schedules from another thread while a firing 400 ms ahead is pending,
// made at moments measured from the first firing.
struct pending_case {
	const char *name;
	std::vector<int64_t> at;      // microseconds after the first firing
	std::vector<uint64_t> delays; // scheduled at those moments
	int64_t due;                  // when the second firing is due
};

void PrintTo(const pending_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_timer_pending : public testing::TestWithParam<pending_case> {};

// A firing comes at its wake time (plus the 1 ms poll) whatever is scheduled
// meanwhile, and no schedule waits for the pending firing.
TEST_P(ff_timer_pending, fires_when_due_and_no_schedule_blocks)
{
	const pending_case &c = GetParam();
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n == 1)
			ff_timer_schedule(&self.timer, 400000);
		else
			self.timer.abort = true;
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));
	const int64_t first = p.times()[0];

	std::vector<int64_t> blocked;
	for (size_t i = 0; i < c.at.size(); i++) {
		int64_t wait = first + c.at[i] - av_gettime_relative();
		if (wait > 0)
			std::this_thread::sleep_for(std::chrono::microseconds(wait));
		int64_t begin = av_gettime_relative();
		ff_timer_schedule(&p.timer, c.delays[i]);
		blocked.push_back(av_gettime_relative() - begin);
	}
	ASSERT_TRUE(p.wait_for(2));

	int64_t fired = p.times()[1] - first;
	EXPECT_GE(fired, c.due + 1000) << "fired before its wake time and poll";
	EXPECT_LT(fired, c.due + 60000) << "fired late";
	for (size_t i = 0; i < blocked.size(); i++)
		EXPECT_LT(blocked[i], 50000) << "schedule " << i << " waited for the firing";
}

INSTANTIATE_TEST_SUITE_P(
    cases, ff_timer_pending,
    testing::Values(
	// A later time changes nothing, however often it is asked for.
	pending_case{"later_leaves_the_firing_on_time", {200000}, {400000}, 400000},
	pending_case{"later_again_and_again",
		     {100000, 150000, 200000, 250000},
		     {600000, 600000, 600000, 600000},
		     400000},
	// An earlier time brings the firing forward, and a later one after it
	// does not put it off again.
	pending_case{"earlier_brings_it_forward", {100000}, {1000}, 101000},
	pending_case{"earlier_then_later", {100000, 100500}, {50000, 400000}, 150000}),
    [](const testing::TestParamInfo<pending_case> &info) { return info.param.name; });

// A wake time far ahead (a clip whose timestamps jump by minutes) must not
// hold free up: the thread stops at once instead of sleeping out the span.
TEST(ff_timer, free_while_waiting_returns_promptly_and_never_fires)
{
	for (int64_t pending : {100000LL, 600000000LL}) {
		static int64_t wait_for;
		wait_for = pending;
		timer_probe p;
		p.on_fire = [](timer_probe &self, size_t n) {
			if (n == 1)
				ff_timer_schedule(&self.timer, (uint64_t)wait_for);
		};
		ASSERT_TRUE(p.start());
		ASSERT_TRUE(p.wait_for(1));
		sleep_ms(10);

		int64_t begin = av_gettime_relative();
		p.stop();
		int64_t took = av_gettime_relative() - begin;
		EXPECT_LT(took, 100000) << "pending " << pending;
		EXPECT_EQ(p.times().size(), 1u) << "fired after free";
	}
}

// Free right after a schedule has woken the waiting thread is not held up by
// the span the thread had been waiting toward.
TEST(ff_timer, free_after_a_schedule_woke_the_thread_returns_promptly)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n == 1)
			ff_timer_schedule(&self.timer, 600000000);
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));
	sleep_ms(10);
	// Woken by this schedule, the thread waits again toward the new time.
	ff_timer_schedule(&p.timer, 300000000);
	sleep_ms(10);
	int64_t begin = av_gettime_relative();
	p.stop();
	EXPECT_LT(av_gettime_relative() - begin, 200000);
}

#ifndef NDEBUG
TEST(ff_timer_death, free_without_a_timer_is_caught)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(ff_timer_free(nullptr), "timer != NULL failed at ff-timer\\.cpp:[0-9]+");
}
#endif
