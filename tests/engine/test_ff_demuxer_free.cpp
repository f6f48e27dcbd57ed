// Freeing a playback at any moment: it returns promptly, calls nothing
// afterwards, and leaves nothing behind (LeakSanitizer, ThreadSanitizer).

#include "ff-demuxer.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace playback;

namespace {

// Seconds that f takes.
template <typename F> double seconds_of(F &&f)
{
	auto begin = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

TEST(DemuxerFree, BeforeOpen)
{
	ff_demuxer *demuxer = ff_demuxer_create();
	ASSERT_NE(demuxer, nullptr);
	ff_demuxer_free(demuxer);
	ff_demuxer_free(nullptr);
}

TEST(DemuxerFree, AfterTheEnd)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("video_audio.mp4")));
	ASSERT_TRUE(c.wait_for_end());
	size_t before = c.all().size();
	EXPECT_LT(seconds_of([&] { c.free(); }), 1.0);
	// Only the slots were offered, one per decoder.
	std::vector<event> events = c.all();
	ASSERT_EQ(events.size(), before + 2);
	for (size_t i = before; i < events.size(); i++)
		EXPECT_EQ(events[i].kind, ev_frame_free);
}

// Free at spread-out moments of the playback (during the open, the setup,
// the first pictures, mid-play, after the end), for clips with each kind of
// master, paced and unpaced.
TEST(DemuxerFree, AtRandomMomentsReturnsPromptly)
{
	struct row {
		const char *clip;
		bool unpaced;
	};
	const row rows[] = {
	    {"video_audio.mp4", false},  {"audio_master.mkv", false},
	    {"h264_bframes.mp4", false}, {"index_vp9_alpha_audio.webm", false},
	    {"ten_frames.mp4", true},    {"video_audio.mp4", true},
	};
	std::mt19937 random(20261222);
	std::uniform_int_distribution<int> microseconds(0, 400000);

	for (const row &r : rows) {
		for (int round = 0; round < 6; round++) {
			int delay = round == 0 ? 0 : microseconds(random);
			SCOPED_TRACE(testing::Message()
				     << r.clip << " freed after " << delay << " us");
			client c;
			c.options.unpaced = r.unpaced;
			ASSERT_TRUE(c.open(fixtures::clip(r.clip)));
			std::this_thread::sleep_for(std::chrono::microseconds(delay));

			EXPECT_LT(seconds_of([&] { c.free(); }), 1.5);
			// Nothing is called once free has returned, the ended
			// notice included, which came at most once.
			size_t after = c.all().size();
			std::this_thread::sleep_for(20ms);
			EXPECT_EQ(c.all().size(), after);
			EXPECT_FALSE(c.notice_after_free());
			EXPECT_LE(c.ended_count(), 1);
		}
	}
}

TEST(DemuxerFree, WhileTheFrameCallbackIsBusy)
{
	client c;
	std::atomic<int> busy{0};
	c.on_frame = [&](media type, const ff_frame *) {
		if (type == video) {
			busy++;
			std::this_thread::sleep_for(100ms);
		}
		return true;
	};
	ASSERT_TRUE(c.open(fixtures::clip("video_audio.mp4")));
	for (int i = 0; i < 500 && busy == 0; i++)
		std::this_thread::sleep_for(10ms);
	ASSERT_GT(busy.load(), 0);
	EXPECT_LT(seconds_of([&] { c.free(); }), 1.5);
}

// A local TCP server that accepts connections and never says a word.
class silent_server {
      public:
	silent_server()
	{
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = 0;
		if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof(address)) < 0 ||
		    listen(listener, 8) < 0)
			return;
		socklen_t length = sizeof(address);
		getsockname(listener, (sockaddr *)&address, &length);
		port = ntohs(address.sin_port);
		thread = std::thread([this] { serve(); });
	}

	~silent_server()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
		for (int fd : accepted)
			close(fd);
		if (listener >= 0)
			close(listener);
	}

	int port = 0;
	std::atomic<int> connections{0};

      private:
	void serve()
	{
		// Bounded: stops by itself after a minute even if nobody stops it.
		auto deadline = std::chrono::steady_clock::now() + 60s;
		while (!stop && std::chrono::steady_clock::now() < deadline) {
			pollfd waiting{listener, POLLIN, 0};
			if (poll(&waiting, 1, 20) > 0) {
				int fd = accept(listener, nullptr, nullptr);
				if (fd >= 0) {
					accepted.push_back(fd); // kept open, never written
					connections++;
				}
			}
		}
	}

	int listener = -1;
	std::atomic<bool> stop{false};
	std::thread thread;
	std::vector<int> accepted; // server thread only until joined
};

TEST(DemuxerFree, DuringAReadThatNeverAnswers)
{
	for (const char *scheme : {"tcp://127.0.0.1:%d", "http://127.0.0.1:%d/x"}) {
		silent_server server;
		ASSERT_GT(server.port, 0);
		char input[64];
		snprintf(input, sizeof(input), scheme, server.port);
		SCOPED_TRACE(input);

		client c;
		ASSERT_TRUE(c.open(input));
		for (int i = 0; i < 500 && server.connections == 0; i++)
			std::this_thread::sleep_for(10ms);
		ASSERT_GT(server.connections.load(), 0);
		std::this_thread::sleep_for(300ms);
		// Still waiting for the first byte.
		EXPECT_EQ(c.ended_count(), 0);

		EXPECT_LT(seconds_of([&] { c.free(); }), 1.0);
		EXPECT_TRUE(c.all().empty());
		// Broken off by free: no ended notice.
		EXPECT_EQ(c.ended_count(), 0);
	}
}

} // namespace
