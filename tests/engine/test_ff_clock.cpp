/*
 * Exercises the reference counting, time reading and start protocol of ff_clock. The counting
 * tests retain, transfer and release one clock, first from a single thread and then from four. The
 * start tests let a master start the clock at once, while a slave, run on another thread where it
 * has to wait, either gets going after its master or gives up. The give-up cases share one
 * parameterised body, which compares the logged error, the elapsed time and the remaining
 * references, with av_log output collected in static storage.
 */
#include "ff-clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

namespace {

// Compared for equality with the formatted log line, so the prefix and the trailing newline count
// too.
const char *give_up_message =
    "[quorvel] could not start slave clock as master clock was never started "
    "before being released or aborted\n";

// Captures every av_log line while alive.
class log_capture {
      public:
	// The lines are static and outlive each capture, so they are emptied before the callback is
	// installed; otherwise an earlier test's messages would be counted.
	log_capture()
	{
		std::lock_guard<std::mutex> lock(mutex);
		lines.clear();
		av_log_set_callback(callback);
	}
	// Puts back FFmpeg's default callback, not whichever one was installed before, so captures
	// must not be nested.
	~log_capture() { av_log_set_callback(av_log_default_callback); }

	int count(int level, const std::string &text)
	{
		std::lock_guard<std::mutex> lock(mutex);
		int n = 0;
		for (auto &line : lines)
			n += line.first == level && line.second == text;
		return n;
	}

      private:
	// Runs on whichever thread logs, hence the mutex around the shared list. Formatting needs no
	// lock because the buffer is local; text beyond 1023 characters is cut off.
	static void callback(void *, int level, const char *fmt, va_list args)
	{
		char buffer[1024];
		vsnprintf(buffer, sizeof(buffer), fmt, args);
		std::lock_guard<std::mutex> lock(mutex);
		lines.emplace_back(level, buffer);
	}

	static inline std::mutex mutex;
	static inline std::vector<std::pair<int, std::string>> lines;
};

// The clock comes back with a retain count of 0, so callers wrap this in ff_clock_retain to own
// it.
ff_clock *make_clock(ff_sync_type type)
{
	ff_clock *clock = ff_clock_create();
	if (clock)
		clock->sync_type = type;
	return clock;
}

ff_sync_type other_type(ff_sync_type type)
{
	return type == FF_SYNC_VIDEO_MASTER ? FF_SYNC_AUDIO_MASTER : FF_SYNC_VIDEO_MASTER;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST(ff_clock, new_clock_is_unreferenced_and_not_started)
{
	ff_clock *clock = ff_clock_create();
	ASSERT_NE(clock, nullptr);
	EXPECT_EQ(clock->retain_count.load(), 0);
	EXPECT_FALSE(clock->started.load());

	// Nobody retained it, so its creator's release disposes of it
	// (LeakSanitizer reports it otherwise).
	ff_clock_release(&clock);
	EXPECT_EQ(clock, nullptr);
}

TEST(ff_clock, references_are_counted_moved_and_the_last_release_destroys)
{
	ff_clock *clock = ff_clock_create();
	ASSERT_NE(clock, nullptr);

	ff_clock *decoder = ff_clock_retain(clock);
	ff_clock *packet = ff_clock_retain(clock);
	EXPECT_EQ(decoder, clock);
	EXPECT_EQ(packet, clock);
	EXPECT_EQ(clock->retain_count.load(), 2);

	// A transfer moves the reference: packet becomes null and the count stays at 2, where a retain
	// would have made it 3.
	ff_clock *adopted = ff_clock_transfer(&packet);
	EXPECT_EQ(adopted, clock);
	EXPECT_EQ(packet, nullptr);
	EXPECT_EQ(clock->retain_count.load(), 2);

	ff_clock_release(&adopted);
	EXPECT_EQ(adopted, nullptr);
	EXPECT_EQ(clock->retain_count.load(), 1);
	EXPECT_FALSE(clock->started.load());

	// The last reference: AddressSanitizer flags any later use, and
	// LeakSanitizer a clock that survives.
	ff_clock_release(&decoder);
	EXPECT_EQ(decoder, nullptr);
}

TEST(ff_clock, references_taken_and_given_up_on_many_threads)
{
	// This reference is held throughout, so the count moves between 1 and 5 while the four threads
	// run and no release of theirs can be the last.
	ff_clock *clock = ff_clock_retain(ff_clock_create());

	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([clock] {
			for (int i = 0; i < 20000; i++) {
				ff_clock *holder = ff_clock_retain(clock);
				ff_clock_release(&holder);
			}
		});
	}
	for (auto &thread : threads)
		thread.join();

	EXPECT_EQ(clock->retain_count.load(), 1);
	ff_clock_release(&clock);
}

TEST(ff_clock, get_time_reads_the_master_through_sync_clock)
{
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	// The clock keeps only a pointer to this variable, so changing it is seen by the next
	// ff_clock_get_time.
	double master_time = 12.5;
	clock->sync_clock = [](void *opaque) { return *(double *)opaque; };
	clock->opaque = &master_time;

	EXPECT_DOUBLE_EQ(ff_clock_get_time(clock), 12.5);
	master_time = 0.04;
	EXPECT_DOUBLE_EQ(ff_clock_get_time(clock), 0.04);
	ff_clock_release(&clock);
}

class ff_clock_master : public testing::TestWithParam<ff_sync_type> {};

TEST_P(ff_clock_master, the_master_starts_it_and_a_slave_of_a_running_clock_goes_on)
{
	const ff_sync_type type = GetParam();
	const std::atomic<bool> abort{false};
	ff_clock *clock = ff_clock_retain(make_clock(type));

	EXPECT_TRUE(ff_clock_start(clock, type, &abort));
	EXPECT_TRUE(clock->started.load());
	EXPECT_TRUE(ff_clock_start(clock, type, &abort));

	// A slave of a running clock goes on at once, even as the last holder.
	int64_t slave_begin = av_gettime_relative();
	// With a single reference and no start this call would give up; it succeeds because the clock
	// is already started. The limit is 50000 microseconds, or 50 ms.
	EXPECT_TRUE(ff_clock_start(clock, other_type(type), &abort));
	EXPECT_LT(av_gettime_relative() - slave_begin, 50000);

	ff_clock_release(&clock);
}

INSTANTIATE_TEST_SUITE_P(sync_types, ff_clock_master,
			 testing::Values(FF_SYNC_AUDIO_MASTER, FF_SYNC_VIDEO_MASTER));

TEST(ff_clock, slave_is_woken_soon_after_its_master_starts)
{
	const std::atomic<bool> abort{false};
	ff_clock *clock = ff_clock_retain(make_clock(FF_SYNC_VIDEO_MASTER));
	// The second reference keeps the slave waiting, since a slave holding the only one gives up at
	// once.
	ff_clock *slave_ref = ff_clock_retain(clock);

	// Atomic because it is polled while the slave runs; result and returned_at are plain and may
	// be read only after the join.
	std::atomic<bool> returned{false};
	bool result = false;
	int64_t returned_at = 0;
	std::thread slave([&] {
		result = ff_clock_start(slave_ref, FF_SYNC_AUDIO_MASTER, &abort);
		returned_at = av_gettime_relative();
		returned = true;
	});

	sleep_ms(30);
	EXPECT_FALSE(returned.load()) << "slave did not wait for its master";
	int64_t started_at = av_gettime_relative();
	EXPECT_TRUE(ff_clock_start(clock, FF_SYNC_VIDEO_MASTER, &abort));
	slave.join();

	EXPECT_TRUE(result);
	EXPECT_LT(returned_at - started_at, 50000);

	ff_clock_release(&slave_ref);
	ff_clock_release(&clock);
}

// Ways a waiting slave must give up: it logs once, returns false, leaves the
// clock not started and keeps its own reference.
struct give_up_case {
	// Also becomes the test name's suffix, so it may hold only letters, digits and underscores.
	const char *name;
	ff_sync_type clock_type;
	bool abort_before;        // abort flag already set when the slave calls
	bool last_reference;      // the slave's reference is the only one
	bool abort_while_waiting; // set 30 ms into the wait, then ff_clock_wake
	bool master_releases;     // the other holder lets go 30 ms into the wait
};

void PrintTo(const give_up_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_clock_give_up : public testing::TestWithParam<give_up_case> {};

TEST_P(ff_clock_give_up, slave_gives_up_and_keeps_its_reference)
{
	const give_up_case &c = GetParam();
	log_capture log;
	std::atomic<bool> abort{c.abort_before};

	ff_clock *slave_ref = ff_clock_retain(make_clock(c.clock_type));
	// Null only in the last-reference case; every other case begins with a count of 2.
	ff_clock *other_ref = c.last_reference ? nullptr : ff_clock_retain(slave_ref);

	int64_t begin = av_gettime_relative();
	std::thread disturber([&] {
		if (!c.abort_while_waiting && !c.master_releases)
			return;
		sleep_ms(30);
		if (c.abort_while_waiting) {
			// The flag is set before the wake, so that the woken slave finds it set instead of
			// going back to waiting.
			abort = true;
			ff_clock_wake(slave_ref);
		}
		if (c.master_releases)
			ff_clock_release(&other_ref);
	});

	bool result = ff_clock_start(slave_ref,
				     FF_SYNC_VIDEO_MASTER == c.clock_type ? FF_SYNC_AUDIO_MASTER
									  : FF_SYNC_VIDEO_MASTER,
				     &abort);
	int64_t elapsed = av_gettime_relative() - begin;
	// The disturber may null other_ref, so the join must come before it is read below.
	disturber.join();

	EXPECT_FALSE(result);
	EXPECT_EQ(log.count(AV_LOG_ERROR, give_up_message), 1);
	EXPECT_FALSE(slave_ref->started.load());
	// When the master has let go, its release nulled other_ref and 1 is expected; in both abort
	// cases the other holder remains, giving 2.
	EXPECT_EQ(slave_ref->retain_count.load(), other_ref ? 2 : 1);
	// The reason arises after a 30 ms sleep; 25 ms leaves some slack in the measurement.
	if (c.abort_while_waiting || c.master_releases) {
		EXPECT_GE(elapsed, 25000) << "gave up before the reason arose";
	}
	EXPECT_LT(elapsed, 30000 + 1000000);

	if (other_ref)
		ff_clock_release(&other_ref);
	ff_clock_release(&slave_ref);
}

INSTANTIATE_TEST_SUITE_P(
    reasons, ff_clock_give_up,
    testing::Values(
	give_up_case{"aborted_before_the_call", FF_SYNC_VIDEO_MASTER, true, false, false, false},
	give_up_case{"holds_the_last_reference", FF_SYNC_VIDEO_MASTER, false, true, false, false},
	give_up_case{"aborted_while_waiting", FF_SYNC_AUDIO_MASTER, false, false, true, false},
	give_up_case{"master_released_while_waiting", FF_SYNC_VIDEO_MASTER, false, false, false,
		     true}),
    [](const testing::TestParamInfo<give_up_case> &info) { return info.param.name; });

#ifndef NDEBUG
TEST(ff_clock_death, release_without_a_clock_is_caught)
{
	// The threadsafe style runs the death test in a freshly executed process, which avoids forking
	// with threads left from other tests.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ff_clock *holder = nullptr;
	EXPECT_DEATH(ff_clock_release(&holder),
		     "\\*holder != NULL failed at ff-clock\\.cpp:[0-9]+");
}
#endif
