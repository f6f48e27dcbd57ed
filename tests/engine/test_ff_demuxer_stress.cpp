// A thousand playbacks made and freed at random moments, over clips of
// every kind of master and some that do not open: each free returns
// promptly, no callback comes after it or out of order, every playback
// left alone ends by itself, and no thread outlives its playback. Run under
// ThreadSanitizer and AddressSanitizer, this is where races between free
// and the playback's own threads show up.

#include "ff-demuxer.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using namespace playback;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per stream: nothing is presented before the client agreed to start the
// decoder, and nothing after the end-of-input call.
void expect_callback_order(const std::vector<event> &events, const std::string &what)
{
	for (media type : {video, audio}) {
		bool initialized = false;
		bool ended = false;
		for (const event &e : events) {
			if (e.type != type)
				continue;
			if (e.kind == ev_initialize)
				initialized = true;
			if (e.kind == ev_frame || e.kind == ev_end) {
				EXPECT_TRUE(initialized) << what << ": a frame before initialize";
				EXPECT_FALSE(ended) << what << ": a frame after the end";
			}
			if (e.kind == ev_end)
				ended = true;
		}
	}
}

TEST(DemuxerStress, ThousandPlaybacksFreedAtRandomMoments)
{
	// Small clips, so that a cycle costs little even under a sanitizer.
	const std::vector<std::string> clips = {
	    fixtures::clip("ten_frames.mp4"),
	    fixtures::clip("frames60_ntsc.mp4"),
	    fixtures::clip("index_vp9_alpha.webm"),
	    fixtures::clip("video_audio.mp4"),
	    fixtures::clip("audio_master.mkv"),
	    fixtures::clip("audio_only.m4a"),
	    fixtures::clip("image.png"),
	    fixtures::clip("backwards_ts.mkv"),
	    fixtures::clip("zero_bytes.mp4"),
	    fixtures::clip("text.mp4"),
	};
	// Clips whose playback ends within a moment when left alone.
	const std::vector<std::string> short_clips = {fixtures::clip("one_frame.mp4"),
						      fixtures::clip("image.png"),
						      fixtures::clip("zero_bytes.mp4")};

	// Whatever FFmpeg starts once per process is started before the count.
	{
		client c;
		ASSERT_TRUE(c.open(clips[0]));
		ASSERT_TRUE(c.wait_for_end());
	}
	const int baseline_threads = fixtures::thread_count();

	std::mt19937 random(20261223);
	std::uniform_int_distribution<int> delay_us(0, 20000);
	int freed_before_open = 0, left_to_end = 0;
	double slowest_free = 0;
	auto start = std::chrono::steady_clock::now();

	for (int cycle = 0; cycle < 1000; cycle++) {
		int kind = int(random() % 100);
		if (kind < 8) {
			// Made, perhaps given its callbacks, never opened.
			ff_demuxer *demuxer = ff_demuxer_create();
			ASSERT_NE(demuxer, nullptr);
			if (kind < 4)
				ff_demuxer_set_callbacks(&demuxer->video_callbacks, nullptr,
							 nullptr, nullptr, nullptr, nullptr,
							 nullptr);
			ff_demuxer_free(demuxer);
			freed_before_open++;
			continue;
		}

		bool to_end = kind < 12;
		const std::string &clip = to_end ? short_clips[random() % short_clips.size()]
						 : clips[random() % clips.size()];
		std::string what = "cycle " + std::to_string(cycle) + " " + clip;
		client c;
		ASSERT_NE(c.demuxer, nullptr);
		c.options.unpaced = !to_end && kind % 5 == 0;
		ASSERT_TRUE(c.open(clip)) << what;
		if (to_end) {
			EXPECT_TRUE(c.wait_for_end(10s)) << what << ": never ended";
			left_to_end++;
		} else {
			std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
		}

		auto free_start = std::chrono::steady_clock::now();
		c.free();
		double free_s = seconds_since(free_start);
		slowest_free = std::max(slowest_free, free_s);
		EXPECT_LT(free_s, 2.0) << what << ": free took too long";

		std::vector<event> events = c.all();
		expect_callback_order(events, what);
		if (cycle % 50 == 0) {
			// Nothing is called once free has returned.
			std::this_thread::sleep_for(5ms);
			EXPECT_EQ(c.all().size(), events.size()) << what;
		}
		EXPECT_FALSE(c.notice_after_free()) << what;
		EXPECT_LE(c.ended_count(), 1) << what;
		if (HasFailure())
			break;
	}
	double total_s = seconds_since(start);
	RecordProperty("total_seconds", std::to_string(total_s));
	RecordProperty("slowest_free_seconds", std::to_string(slowest_free));
	EXPECT_LT(total_s, 150.0) << "the cycles took far too long";
	EXPECT_GT(freed_before_open, 30);
	EXPECT_GT(left_to_end, 10);

	// Every thread of every playback has been joined.
	int threads = fixtures::thread_count();
	for (int i = 0; i < 100 && threads > baseline_threads; i++) {
		std::this_thread::sleep_for(10ms);
		threads = fixtures::thread_count();
	}
	EXPECT_LE(threads, baseline_threads) << "threads left behind";
}

// A client that frees its playback on another thread as soon as the ended
// notice comes (as a host's reaper does): an input that cannot be opened
// ends at once, often before its open has returned, and the free must
// still join the demuxer's thread (a thread freed unjoined ends the
// process).
struct freer_on_end {
	std::mutex mutex;
	std::condition_variable cond;
	ff_demuxer *ended = nullptr; // mutex
	bool stop = false;           // mutex
	int freed = 0;               // mutex

	void run()
	{
		std::unique_lock lock(mutex);
		for (;;) {
			cond.wait(lock, [this] { return stop || ended; });
			if (!ended)
				return;
			ff_demuxer *demuxer = std::exchange(ended, nullptr);
			lock.unlock();
			ff_demuxer_free(demuxer);
			lock.lock();
			freed++;
			cond.notify_all();
		}
	}
};

TEST(DemuxerStress, PlaybacksFreedOnAnotherThreadAsTheyEnd)
{
	freer_on_end f;
	std::thread freer([&f] { f.run(); });
	const std::string empty = fixtures::clip("zero_bytes.mp4");
	for (int cycle = 0; cycle < 500; cycle++) {
		ff_demuxer *demuxer = ff_demuxer_create();
		ASSERT_NE(demuxer, nullptr);
		ff_demuxer_options options;
		options.unpaced = true;
		options.ended = [](void *opaque) {
			auto *pair = static_cast<std::pair<freer_on_end *, ff_demuxer *> *>(opaque);
			{
				std::lock_guard lock(pair->first->mutex);
				pair->first->ended = pair->second;
			}
			pair->first->cond.notify_all();
		};
		auto pair = std::make_pair(&f, demuxer);
		options.ended_opaque = &pair;
		// The demuxer is the freer's once it has ended: not touched here
		// after open.
		ASSERT_TRUE(ff_demuxer_open(demuxer, empty.c_str(), nullptr, options));
		std::unique_lock lock(f.mutex);
		ASSERT_TRUE(f.cond.wait_for(lock, 10s, [&] { return f.freed == cycle + 1; }))
		    << "cycle " << cycle << ": the playback never ended";
	}
	{
		std::lock_guard lock(f.mutex);
		f.stop = true;
	}
	f.cond.notify_all();
	freer.join();
}

} // namespace
