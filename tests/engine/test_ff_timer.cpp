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
		int64_t now = av_gettime();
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

	int64_t begin = av_gettime();
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));
	int64_t first = p.times()[0] - begin;
	EXPECT_GE(first, 1000) << "fired before its poll sleep";
	EXPECT_LT(first, 50000);

	sleep_ms(20);
	EXPECT_EQ(p.times().size(), 1u) << "fired after abort";

	// The thread has ended, so free only joins.
	int64_t free_begin = av_gettime();
	p.stop();
	EXPECT_LT(av_gettime() - free_begin, 50000);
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

TEST(ff_timer, a_schedule_from_another_thread_brings_a_pending_wake_forward)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n == 1)
			ff_timer_schedule(&self.timer, 400000);
		else
			self.timer.abort = true;
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));

	sleep_ms(20);
	int64_t scheduled = av_gettime();
	ff_timer_schedule(&p.timer, 1000);
	ASSERT_TRUE(p.wait_for(2));

	// Woken at once, the thread sleeps out the span from its last clock
	// reading to the new wake time, then polls 1 ms: about 20 + 2 ms.
	int64_t late = p.times()[1] - scheduled;
	EXPECT_GE(late, 2000);
	EXPECT_LT(late, 200000) << "the earlier wake time was not taken";
}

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

		int64_t begin = av_gettime();
		p.stop();
		int64_t took = av_gettime() - begin;
		EXPECT_LT(took, 100000) << "pending " << pending;
		EXPECT_EQ(p.times().size(), 1u) << "fired after free";
	}
}

// A schedule that brings the wake time forward is still honoured when free
// comes during the catch-up sleep that follows it.
TEST(ff_timer, free_during_a_catch_up_sleep_returns_promptly)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n == 1)
			ff_timer_schedule(&self.timer, 600000000);
	};
	ASSERT_TRUE(p.start());
	ASSERT_TRUE(p.wait_for(1));
	sleep_ms(10);
	// Woken by this schedule, the thread sleeps toward the old reading's
	// span with the mutex held; free must still get through quickly.
	ff_timer_schedule(&p.timer, 300000000);
	sleep_ms(10);
	int64_t begin = av_gettime();
	p.stop();
	EXPECT_LT(av_gettime() - begin, 200000);
}

#ifndef NDEBUG
TEST(ff_timer_death, free_without_a_timer_is_caught)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(ff_timer_free(nullptr), "timer != NULL failed at ff-timer\\.cpp:[0-9]+");
}
#endif
