#include "ff-timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

	// Waits for the n-th firing.
	bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
	{
		std::unique_lock<std::mutex> lock(mutex);
		return fired.wait_for(lock, timeout, [&] { return fires.size() >= n; });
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

// The n-th firing's time from begin, in microseconds.
int64_t fired_after(timer_probe &p, size_t n, int64_t begin)
{
	return p.times().at(n - 1) - begin;
}

} // namespace

// A timer fires only when scheduled: without a schedule its thread sleeps.
TEST(ff_timer, sleeps_until_its_first_schedule)
{
	timer_probe p;
	ASSERT_TRUE(p.start());
	EXPECT_FALSE(p.wait_for(1, std::chrono::milliseconds(50))) << "fired unscheduled";
	int64_t begin = av_gettime_relative();
	ff_timer_schedule(&p.timer, 0);
	ASSERT_TRUE(p.wait_for(1));
	EXPECT_LT(fired_after(p, 1, begin), 50000);
	// One firing per schedule.
	EXPECT_FALSE(p.wait_for(2, std::chrono::milliseconds(50))) << "fired twice";
}

// It fires at its deadline, never before, and with no poll's granularity
// after it: of several schedules at least one fires within a millisecond
// (a 1 ms poll would make every firing at least that late).
TEST(ff_timer, fires_at_its_deadline)
{
	timer_probe p;
	ASSERT_TRUE(p.start());
	int64_t best = INT64_MAX;
	for (size_t n = 1; n <= 10; n++) {
		int64_t begin = av_gettime_relative();
		ff_timer_schedule(&p.timer, 15000);
		ASSERT_TRUE(p.wait_for(n));
		int64_t late = fired_after(p, n, begin) - 15000;
		EXPECT_GE(late, 0) << "fired before its deadline";
		EXPECT_LT(late, 100000);
		best = std::min(best, late);
	}
	EXPECT_LT(best, 1000);
}

// Woken early (here by a bare notify, as a spurious wake-up would), the
// thread waits on for the same deadline: the span already waited is not
// added again.
TEST(ff_timer, an_early_wake_keeps_the_deadline)
{
	timer_probe p;
	ASSERT_TRUE(p.start());
	int64_t begin = av_gettime_relative();
	ff_timer_schedule(&p.timer, 60000);
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	{
		std::lock_guard<std::mutex> lock(p.timer.mutex);
		p.timer.cond.notify_one();
	}
	ASSERT_TRUE(p.wait_for(1));
	int64_t at = fired_after(p, 1, begin);
	EXPECT_GE(at, 60000);
	EXPECT_LT(at, 60000 + 25000) << "the early wake added its wait";
}

struct reschedule_case {
	const char *name;
	uint64_t first_us;
	uint64_t second_us;  // scheduled 20 ms after the first
	int64_t expected_us; // the one firing, from the first schedule
};

void PrintTo(const reschedule_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_timer_reschedule : public testing::TestWithParam<reschedule_case> {};

// A pending firing is brought forward (waking the thread), never put off;
// either way it fires once.
TEST_P(ff_timer_reschedule, the_earliest_deadline_wins_and_fires_once)
{
	const reschedule_case &c = GetParam();
	timer_probe p;
	ASSERT_TRUE(p.start());
	int64_t begin = av_gettime_relative();
	ff_timer_schedule(&p.timer, c.first_us);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ff_timer_schedule(&p.timer, c.second_us);
	ASSERT_TRUE(p.wait_for(1));
	int64_t at = fired_after(p, 1, begin);
	EXPECT_GE(at, c.expected_us);
	EXPECT_LT(at, c.expected_us + 30000);
	EXPECT_FALSE(p.wait_for(2, std::chrono::milliseconds(c.first_us / 1000 + 50)))
	    << "the replaced deadline fired too";
}

INSTANTIATE_TEST_SUITE_P(
    cases, ff_timer_reschedule,
    testing::Values(reschedule_case{"brought_forward", 2000000, 10000, 30000},
		    reschedule_case{"put_off_is_ignored", 60000, 300000, 60000}),
    [](const testing::TestParamInfo<reschedule_case> &info) { return info.param.name; });

// The callback re-arms its own timer: each firing follows the previous by
// its delay, measured from the schedule.
TEST(ff_timer, a_callback_that_reschedules_itself_runs_at_its_own_pace)
{
	timer_probe p;
	p.on_fire = [](timer_probe &self, size_t n) {
		if (n < 10)
			ff_timer_schedule(&self.timer, 5000);
		// Setting abort from the callback ends the thread.
		if (n == 11)
			self.timer.abort = true;
	};
	ASSERT_TRUE(p.start());
	ff_timer_schedule(&p.timer, 0);
	ASSERT_TRUE(p.wait_for(10));
	std::vector<int64_t> t = p.times();
	for (size_t i = 1; i < t.size(); i++) {
		EXPECT_GE(t[i] - t[i - 1], 5000) << "firing " << i;
		EXPECT_LT(t[i] - t[i - 1], 100000) << "firing " << i;
	}
	ff_timer_schedule(&p.timer, 0);
	ASSERT_TRUE(p.wait_for(11));
	ff_timer_schedule(&p.timer, 0);
	EXPECT_FALSE(p.wait_for(12, std::chrono::milliseconds(30))) << "fired after abort";
}

// Free returns at once however far the deadline (the longest a clip could
// ask for included), and nothing fires.
TEST(ff_timer, free_returns_at_once_however_far_the_deadline)
{
	for (uint64_t delay : {uint64_t(0), uint64_t(3600) * 1000000, UINT64_MAX}) {
		SCOPED_TRACE(delay);
		timer_probe p;
		p.on_fire = [](timer_probe &, size_t) {};
		ASSERT_TRUE(p.start());
		if (delay > 0)
			ff_timer_schedule(&p.timer, delay);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		int64_t begin = av_gettime_relative();
		p.stop();
		EXPECT_LT(av_gettime_relative() - begin, 50000);
		EXPECT_TRUE(p.times().empty());
	}
}

// Free while the callback runs waits for it to end, and no firing follows.
TEST(ff_timer, free_during_the_callback_waits_for_it)
{
	timer_probe p;
	std::atomic<bool> in_callback{false};
	p.on_fire = [&](timer_probe &self, size_t) {
		in_callback = true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ff_timer_schedule(&self.timer, 0);
	};
	ASSERT_TRUE(p.start());
	ff_timer_schedule(&p.timer, 0);
	while (!in_callback)
		std::this_thread::yield();
	p.stop();
	EXPECT_EQ(p.times().size(), 1u);
}

#ifndef NDEBUG
TEST(ff_timer_death, free_without_a_timer_is_caught)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(ff_timer_free(nullptr), "timer != NULL failed at ff-timer\\.cpp:[0-9]+");
}
#endif
