// Clips and inputs that are broken, odd or hostile, in the real host: each
// one logs what is wrong, falls back to the placeholder or ends its run
// cleanly, and neither crashes, hangs nor grows the process without bound.

#include "clip-watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long max_rss_kib()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

sockaddr_in loopback(int port)
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(uint16_t(port));
	return address;
}

int bound_port(int fd)
{
	sockaddr_in address{};
	socklen_t length = sizeof(address);
	if (getsockname(fd, (sockaddr *)&address, &length) != 0)
		return 0;
	return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that was just bound and closed, so nothing listens.
int closed_local_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address = loopback(0);
	int port = 0;
	if (fd >= 0 && bind(fd, (sockaddr *)&address, sizeof(address)) == 0)
		port = bound_port(fd);
	if (fd >= 0)
		close(fd);
	return port;
}

// A TCP server on 127.0.0.1: the n-th connection it accepts is sent
// replies[n] and closed; every later one is held open and never written to.
// It stops by itself after its lifetime even if nobody stops it.
class local_server {
      public:
	explicit local_server(std::vector<std::string> replies_,
			      std::chrono::seconds lifetime = 40s)
	    : replies(std::move(replies_))
	{
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address = loopback(0);
		if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof(address)) != 0 ||
		    listen(listener, 8) != 0)
			return;
		port = bound_port(listener);
		thread = std::thread([this, lifetime] { serve(lifetime); });
	}

	~local_server()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
		for (int fd : held)
			close(fd);
		if (listener >= 0)
			close(listener);
	}

	std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }

	int port = 0;
	std::atomic<int> connections{0};
	// Held connections whose peer has closed them.
	std::atomic<int> closed_by_peer{0};

      private:
	void reply(int fd, const std::string &data)
	{
		timeval timeout{2, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
		size_t sent = 0;
		while (sent < data.size()) {
			ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
			if (n <= 0)
				break;
			sent += size_t(n);
		}
		close(fd);
	}

	void serve(std::chrono::seconds lifetime)
	{
		auto deadline = std::chrono::steady_clock::now() + lifetime;
		while (!stop && std::chrono::steady_clock::now() < deadline) {
			std::vector<pollfd> fds = {{listener, POLLIN, 0}};
			for (int fd : held)
				fds.push_back({fd, POLLIN, 0});
			if (poll(fds.data(), fds.size(), 20) <= 0)
				continue;
			for (size_t i = 1; i < fds.size(); i++) {
				if (!fds[i].revents)
					continue;
				char byte;
				if (recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
					close(fds[i].fd);
					std::erase(held, fds[i].fd);
					closed_by_peer++;
				}
			}
			if (fds[0].revents & POLLIN) {
				int fd = accept(listener, nullptr, nullptr);
				if (fd < 0)
					continue;
				size_t n = size_t(connections++);
				if (n < replies.size())
					reply(fd, replies[n]);
				else
					held.push_back(fd);
			}
		}
	}

	std::vector<std::string> replies;
	int listener = -1;
	std::atomic<bool> stop{false};
	std::thread thread;
	std::vector<int> held; // server thread only until joined
};

enum class outcome {
	// No usable clip: the placeholder over scene B for the whole switch.
	placeholder,
	// Every picture in order, the cut frame-exact, the layer emptied at the end.
	plays,
	// A truncated copy of an index clip: plays the pictures it still has
	// (as ffprobe counts them), or the placeholder when fewer than two.
	plays_what_is_left,
	// A clip without the index strip: its run ends by itself over scene B.
	ends,
	// Loaded, but no picture can be drawn: scene A alone, then a clean end.
	no_picture,
	// Loaded, but its playback never gets a byte: scene A alone, and
	// destroying the transition breaks the playback off at once.
	held,
	// Pictures far apart: destroying the transition while the playback
	// waits for the next one returns at once.
	destroyed_between_pictures,
};

struct row_context {
	std::unique_ptr<local_server> server;
};

struct hostile_case {
	const char *label;
	std::function<std::string(row_context &)> path;
	// A line that must be logged; none: nothing at warning level or worse.
	const char *log;
	outcome result;
	int frames = 1; // "numberOfFrames" after the probe
	double max_probe_s = 10.0;
	double min_probe_s = 0.0;
};

// A copy of a clip cut to the given share of its bytes.
std::string cut_copy(const char *clip, int percent)
{
	std::string whole = read_file(fixtures::clip(clip));
	std::string path =
	    fixtures::temp_dir() + "/cut" + std::to_string(percent) + "-" + std::string(clip);
	std::ofstream(path, std::ios::binary) << whole.substr(0, whole.size() * percent / 100);
	return path;
}

std::function<std::string(row_context &)> clip_path(const char *name)
{
	return [name](row_context &) { return fixtures::clip(name); };
}

std::function<std::string(row_context &)> cut_path(const char *name, int percent)
{
	return [name, percent](row_context &) { return cut_copy(name, percent); };
}

constexpr const char *eof_line = "refresh timer stopping; eof";
constexpr const char *open_failed = "Couldn't open quorvel video file";

const std::vector<hostile_case> &hostile_cases()
{
	static const std::vector<hostile_case> cases = {
	    {"missing file",
	     [](row_context &) { return fixtures::temp_dir() + "/no such clip.webm"; }, open_failed,
	     outcome::placeholder},
	    {"directory", [](row_context &) { return fixtures::temp_dir(); }, open_failed,
	     outcome::placeholder},
	    {"zero bytes", clip_path("zero_bytes.mp4"), open_failed, outcome::placeholder},
	    {"mp4 without its index", clip_path("truncated.mp4"), open_failed,
	     outcome::placeholder},
	    {"faststart mp4 cut short", clip_path("truncated_faststart.mp4"), eof_line,
	     outcome::ends,
	     fixtures::ffprobe_count_frames(fixtures::clip("truncated_faststart.mp4"))},
	    {"webm cut at 10%", cut_path("index_vp9_alpha.webm", 10), "File ended prematurely",
	     outcome::plays_what_is_left},
	    {"webm cut at 30%", cut_path("index_vp9_alpha.webm", 30), "File ended prematurely",
	     outcome::plays_what_is_left},
	    {"webm cut at 60%", cut_path("index_vp9_alpha.webm", 60), "File ended prematurely",
	     outcome::plays_what_is_left},
	    {"webm cut at 90%", cut_path("index_vp9_alpha.webm", 90), "File ended prematurely",
	     outcome::plays_what_is_left},
	    {"text named .mp4", clip_path("text.mp4"), open_failed, outcome::placeholder},
	    {"random bytes", clip_path("random.mp4"), open_failed, outcome::placeholder},
	    {"audio only", clip_path("audio_only.m4a"), "Quorvel video file has no video stream",
	     outcome::placeholder},
	    // Too short to be a clip; nothing is wrong with the file itself.
	    {"a single image", clip_path("image.png"), nullptr, outcome::placeholder},
	    {"wider than any texture", clip_path("oversize_20000x8.mkv"),
	     "unable to create sws context with src{w:20000,h:8,", outcome::no_picture, 4},
	    {"timestamps jump back", clip_path("backwards_ts.mkv"), eof_line, outcome::ends, 30},
	    {"huge declared frame count", clip_path("huge_frame_count.avi"), eof_line,
	     outcome::plays, 24},
	    {"spaces and non-ASCII in the path",
	     [](row_context &) {
		     std::string path = fixtures::temp_dir() + "/clip with spaces é ü 字.webm";
		     std::filesystem::copy_file(fixtures::clip("index_vp9_alpha.webm"), path,
						std::filesystem::copy_options::overwrite_existing);
		     return path;
	     },
	     eof_line, outcome::plays, 24},
	    {"closed local port",
	     [](row_context &) { return "tcp://127.0.0.1:" + std::to_string(closed_local_port()); },
	     open_failed, outcome::placeholder, 1, 2.0},
	    // The probe's stall timeout is 5 s.
	    {"server that never answers",
	     [](row_context &c) {
		     c.server = std::make_unique<local_server>(std::vector<std::string>{});
		     return c.server->url();
	     },
	     open_failed, outcome::placeholder, 1, 10.0, 4.0},
	    {"pictures ten seconds apart", clip_path("slideshow_10s.mov"), nullptr,
	     outcome::destroyed_between_pictures, 3},
	    // The probe gets the clip; the playback's own connection is held.
	    {"server that stalls the playback",
	     [](row_context &c) {
		     c.server = std::make_unique<local_server>(std::vector<std::string>{
			 read_file(fixtures::clip("index_vp9_alpha.webm"))});
		     return c.server->url();
	     },
	     nullptr, outcome::held, 24},
	};
	return cases;
}

class hostile_clips : public watching_test {
      protected:
	size_t warnings_or_worse()
	{
		size_t n = 0;
		for (const quorvel_host::log_line &line : host->logs())
			n += line.level <= LOG_WARNING;
		return n;
	}

	bool wait_for_log(const char *needle, std::chrono::milliseconds limit)
	{
		auto end = std::chrono::steady_clock::now() + limit;
		while (host->count_logs(needle) == 0 && std::chrono::steady_clock::now() < end) {
			host->wait_frames(1, 50ms);
			host->take_frames();
		}
		return host->count_logs(needle) > 0;
	}

	// True once a frame shows nothing but the scene.
	bool wait_for_only_scene(int scene, std::chrono::milliseconds limit)
	{
		auto end = std::chrono::steady_clock::now() + limit;
		quorvel_host::captured_frame f;
		while (std::chrono::steady_clock::now() < end)
			if (host->next_frame(&f, 1s) && shows_only_scene(f, scene))
				return true;
		return false;
	}

	void expect_placeholder(obs_source_t *t)
	{
		for (float progress : {0.0f, 0.3f, 0.7f}) {
			quorvel_host::captured_frame f = frame_at(t, progress);
			EXPECT_TRUE(shows_placeholder(f)) << "t=" << progress;
			EXPECT_EQ(scene_of(f), 'B') << "t=" << progress;
		}
		// No playback is ever started for it.
		EXPECT_EQ(host->count_logs("refresh timer"), 0u);
	}

	// Scene A alone in every frame for the given time.
	void expect_only_scene_a(std::chrono::milliseconds span)
	{
		host->take_frames();
		std::this_thread::sleep_for(span);
		std::vector<quorvel_host::captured_frame> frames = host->take_frames();
		EXPECT_FALSE(frames.empty());
		for (const quorvel_host::captured_frame &f : frames)
			EXPECT_TRUE(shows_only_scene(f, 'A')) << "frame " << f.index;
	}

	// libobs destroys a released source on a thread of its own; the wait
	// returns once that destroy has run.
	void destroy_now(obs_source_t *t)
	{
		host->stop_capture();
		release_transition(t);
		obs_wait_for_destroy_queue();
		host->start_capture();
	}

	void run_case(const hostile_case &c)
	{
		row_context context;
		std::string path = c.path(context);
		host->clear_logs();

		// Output frames would pile up while the probe blocks this thread.
		host->stop_capture();
		auto probe_start = std::chrono::steady_clock::now();
		obs_source_t *t = make_transition(path, 5);
		double probe_s = seconds_since(probe_start);
		host->start_capture();
		ASSERT_NE(t, nullptr);
		EXPECT_LT(probe_s, c.max_probe_s) << "the probe took too long";
		EXPECT_GE(probe_s, c.min_probe_s) << "the probe gave up too early";

		outcome result = c.result;
		int frames = c.frames;
		if (result == outcome::plays_what_is_left) {
			frames = std::max(fixtures::ffprobe_count_frames(path), 1);
			result = frames >= 2 ? outcome::plays : outcome::placeholder;
		}
		EXPECT_EQ(setting_int(t, "numberOfFrames"), frames);
		int cut = int(setting_int(t, "cutFrame"));

		if (result == outcome::plays)
			expect_frame_exact_run(watch_switch(t), frames, cut);
		else
			begin_manual_switch(t);
		switch (result) {
		case outcome::placeholder:
			expect_placeholder(t);
			break;
		case outcome::plays:
			break;
		case outcome::ends: {
			host->set_manual_time(t, 0.0f);
			EXPECT_TRUE(wait_for_log(eof_line, 10s)) << "the run never ended";
			// Pictures converted ahead are still drawn at their frames; then
			// the clip layer empties.
			EXPECT_TRUE(wait_for_only_scene(cut <= frames ? 'B' : 'A', 5s));
			break;
		}
		case outcome::no_picture: {
			// The playback may have ended already, opened ahead of the run:
			// either way nothing but scene A is drawn.
			host->set_manual_time(t, 0.0f);
			EXPECT_TRUE(wait_for_log(eof_line, 10s)) << "the run never ended";
			expect_only_scene_a(300ms);
			break;
		}
		case outcome::held: {
			local_server &server = *context.server;
			host->set_manual_time(t, 0.0f);
			// The first connection was the probe's; any later one is a
			// playback's (one may have been opened ahead of the run).
			for (int i = 0; i < 500 && server.connections < 2; i++)
				std::this_thread::sleep_for(10ms);
			ASSERT_GE(server.connections.load(), 2) << "no playback ever connected";
			expect_only_scene_a(500ms);
			auto destroy_start = std::chrono::steady_clock::now();
			destroy_now(t);
			EXPECT_LT(seconds_since(destroy_start), 1.5)
			    << "destroy waited for the stall";
			t = nullptr;
			// Every playback's connection really was given up.
			int playbacks = server.connections - 1;
			for (int i = 0; i < 100 && server.closed_by_peer < playbacks; i++)
				std::this_thread::sleep_for(10ms);
			EXPECT_EQ(server.closed_by_peer.load(), playbacks);
			break;
		}
		case outcome::destroyed_between_pictures: {
			host->set_manual_time(t, 0.0f);
			bool first_shown = false;
			auto end = std::chrono::steady_clock::now() + 5s;
			while (!first_shown && std::chrono::steady_clock::now() < end) {
				host->wait_frames(1, 50ms);
				for (const quorvel_host::captured_frame &f : host->take_frames())
					first_shown |= clip_index_of(f) == 0;
			}
			ASSERT_TRUE(first_shown) << "the first picture was never shown";
			// The playback now waits ten seconds for the second picture.
			std::this_thread::sleep_for(300ms);
			auto destroy_start = std::chrono::steady_clock::now();
			destroy_now(t);
			EXPECT_LT(seconds_since(destroy_start), 1.5)
			    << "destroy waited for the next picture";
			t = nullptr;
			break;
		}
		case outcome::plays_what_is_left:
			break;
		}

		if (c.log)
			EXPECT_GE(host->count_logs(c.log), 1u) << "missing log line: " << c.log;
		else
			EXPECT_EQ(warnings_or_worse(), 0u) << "nothing should have been logged";
		if (t)
			destroy_now(t);
	}
};

TEST_F(hostile_clips, each_logs_and_falls_back_or_ends_cleanly)
{
	// Under AddressSanitizer freed memory is held in quarantine for a
	// while, which the peak size counts too.
#if defined(__SANITIZE_ADDRESS__)
	constexpr long growth_limit_kib = 768 * 1024;
#else
	constexpr long growth_limit_kib = 256 * 1024;
#endif
	for (const hostile_case &c : hostile_cases()) {
		SCOPED_TRACE(c.label);
		clip_watch::watchdog guard(c.label, 120s);
		long rss_before = max_rss_kib();
		run_case(c);
		// A row that stopped early leaves its transition behind.
		while (!transitions.empty())
			destroy_now(transitions.back());
		long growth = max_rss_kib() - rss_before;
		EXPECT_LT(growth, growth_limit_kib) << "peak memory grew by " << growth << " KiB";
	}
}

} // namespace
