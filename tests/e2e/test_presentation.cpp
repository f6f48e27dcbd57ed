// Which clip picture each output frame draws: presentation locked to the
// output. The k-th output frame of a run (k from 0) draws picture
// floor(k * r / R) + 1 of a clip of rate r on an output of rate R, so at
// equal rates every picture is drawn in exactly one frame.

#include "clip-watch.h"

#include <obs.hpp>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;

struct rate_case {
	int clip_fps;
	int output_fps;
	bool preload = false; // the clip played from the clip store
};

// Every frame captured from a run's first on, with its place on the run's
// timeline.
struct timed_frame {
	uint64_t k;
	observed shown;
};

class presentation : public watching_test, public testing::WithParamInterface<rate_case> {
      protected:
	void SetUp() override
	{
		module_test::options.fps_num = uint32_t(GetParam().output_fps);
		preload = GetParam().preload;
		module_test::SetUp();
	}

	// Plays the clip once. The run's timeline starts at the output frame of
	// its first render, as the module logged it; the frames kept are those
	// from the first showing a picture on. (The host may leave a frame out
	// of what it captures on a busy machine: counting from the first frame
	// captured would shift the whole run by one.)
	std::vector<timed_frame> play(obs_source_t *t)
	{
		std::vector<uint64_t> stamps;
		auto inspect = [&](const quorvel_host::captured_frame &f, const observed &) {
			stamps.push_back(f.timestamp);
		};
		uint32_t lagged_before = host->lagged_frames();
		std::vector<render_log::entry> renders;
		std::vector<observed> seen = watch_switch(t, 0.0f, 6000ms, inspect, &renders);
		uint32_t lagged = host->lagged_frames() - lagged_before;
		std::vector<timed_frame> run;
		size_t first = 0;
		while (first < seen.size() && seen[first].index < 0)
			first++;
		if (first == seen.size())
			return run;
		uint64_t start = renders.empty() ? stamps[first] : renders.front().frame_time;
		EXPECT_LE(start, stamps[first]) << "the run started after its first picture";
		double interval_ns = 1e9 / GetParam().output_fps;
		// Each render tells its place in the run: the frames since the first.
		for (const render_log::entry &e : renders) {
			double k = double(e.frame_time - start) / interval_ns;
			EXPECT_EQ(e.run_frame, (long long)(k + 0.5))
			    << "render at " << e.frame_time;
			// Preloaded, every picture comes from the store: none is
			// decoded during the switch.
			if (e.picture > 0) {
				EXPECT_EQ(e.stored, GetParam().preload) << "picture " << e.picture;
			}
		}
		for (size_t i = first; i < seen.size(); i++) {
			double k = double(stamps[i] - start) / interval_ns;
			run.push_back({uint64_t(k + 0.5), seen[i]});
		}
		// Only the host's lagged frames may lack a render of their own.
		size_t sent_again =
		    size_t(std::count_if(run.begin(), run.end(),
					 [](const timed_frame &f) { return !f.shown.rendered; }));
		EXPECT_TRUE(run.empty() || run.front().shown.rendered);
		EXPECT_LE(sent_again, lagged) << "frames without a render of the transition";
		return run;
	}
};

TEST_P(presentation, each_frame_draws_the_picture_due)
{
	rate_case c = GetParam();
	const int pictures = c.clip_fps; // one second
	const int cut = pictures / 2;
	std::string clip =
	    fixtures::clip(("index_" + std::to_string(c.clip_fps) + "fps.mov").c_str());
	obs_source_t *t = make_transition(clip, cut);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), pictures);
	ASSERT_TRUE(wait_until_ready(t));

	std::vector<timed_frame> run = play(t);
	ASSERT_FALSE(run.empty()) << "no clip picture was ever drawn";
	std::vector<int> times_drawn(size_t(pictures), 0);
	std::vector<bool> due_frame_rendered(size_t(pictures), false);
	uint64_t last_k = 0;
	int last_shown = -1;
	for (const timed_frame &f : run) {
		int due = int(f.k * uint64_t(c.clip_fps) / uint64_t(c.output_fps)); // 0-based
		SCOPED_TRACE(testing::Message()
			     << "output frame " << f.k << " drew " << f.shown.index << ", due "
			     << due << (f.shown.rendered ? "" : " (sent again by the host)"));
		EXPECT_TRUE(f.k == 0 || f.k > last_k) << "a frame counted twice";
		last_k = f.k;
		if (f.shown.index >= 0) {
			EXPECT_GE(f.shown.index, last_shown) << "pictures out of order";
			EXPECT_LE(f.shown.index, due) << "a picture drawn early";
			EXPECT_EQ(f.shown.scene, f.shown.index + 1 >= cut ? 'B' : 'A');
			last_shown = f.shown.index;
		}
		if (!f.shown.rendered)
			continue; // the host lagged: its previous frame again
		if (due >= pictures) {
			EXPECT_EQ(f.shown.index, -1)
			    << "the clip layer must be empty after the last";
			continue;
		}
		due_frame_rendered[size_t(due)] = true;
		EXPECT_EQ(f.shown.index, due);
		if (f.shown.index >= 0)
			times_drawn[size_t(f.shown.index)]++;
	}
	if (c.clip_fps == c.output_fps) {
		for (int i = 0; i < pictures; i++) {
			if (due_frame_rendered[size_t(i)]) {
				EXPECT_EQ(times_drawn[size_t(i)], 1) << "picture " << i;
			}
		}
	}
	// The last picture due in the run's frames (with a faster clip than the
	// output the pictures between are passed over by design).
	int frames = (pictures * c.output_fps + c.clip_fps - 1) / c.clip_fps;
	int last_due = (frames - 1) * c.clip_fps / c.output_fps;
	if (due_frame_rendered[size_t(last_due)]) {
		EXPECT_GT(times_drawn[size_t(last_due)], 0)
		    << "the last picture due was never drawn";
	}
}

INSTANTIATE_TEST_SUITE_P(rates, presentation,
			 testing::Values(rate_case{24, 60}, rate_case{25, 60}, rate_case{30, 60},
					 rate_case{50, 60}, rate_case{60, 60}, rate_case{120, 60},
					 rate_case{30, 30}, rate_case{24, 60, true},
					 rate_case{25, 60, true}, rate_case{30, 60, true},
					 rate_case{50, 60, true}, rate_case{60, 60, true},
					 rate_case{120, 60, true}, rate_case{30, 30, true}),
			 [](const auto &info) {
				 return std::to_string(info.param.clip_fps) + "_on_" +
					std::to_string(info.param.output_fps) +
					(info.param.preload ? "_preloaded" : "");
			 });

// The picture drawn in the first frame of each run so far: a run's first
// frame is due picture 1, the frame before it was not.
std::vector<long long> run_firsts(const std::vector<render_log::entry> &renders)
{
	std::vector<long long> firsts;
	long long last_due = 0;
	for (const render_log::entry &r : renders) {
		if (r.due == 1 && last_due != 1)
			firsts.push_back(r.picture);
		last_due = r.due;
	}
	return firsts;
}

// The picture drawn in the first frame of the n-th run (0-based), -1 when
// that run did not come.
long long picture_of_run(render_log &log, size_t n)
{
	std::vector<long long> firsts;
	log.wait_for([&](const std::vector<render_log::entry> &e) {
		firsts = run_firsts(e);
		return firsts.size() > n;
	});
	return firsts.size() > n ? firsts[n] : -1;
}

// Waits until a frame of the current run was due picture n or later.
bool wait_for_due(render_log &log, long long n)
{
	return log.wait_for([n](const std::vector<render_log::entry> &e) {
		return !e.empty() && e.back().due >= n;
	});
}

class first_picture : public watching_test {
      protected:
	void update_clip(obs_source_t *t, const std::string &clip, long long cut)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", clip.c_str());
		obs_data_set_int(settings, "cutFrame", cut);
		obs_source_update(t, settings);
	}
};

// Picture 1 is on screen in the first output frame of every switch: one in
// the frame after the transition's creation, a second switch, one mid-run,
// one in the frame of its activation, one right after an update with a new
// clip. The switches run on their own, as the host runs them.
TEST_F(first_picture, is_drawn_in_every_switchs_first_frame)
{
	obs_source_t *t = make_transition(fixtures::clip("index_60fps.mov"), 30);
	ASSERT_NE(t, nullptr);
	render_log log(t);
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 1000));
	EXPECT_EQ(picture_of_run(log, 0), 1) << "switch right after creation";

	ASSERT_TRUE(wait_until_done(t)); // the first switch has ended
	ASSERT_TRUE(host->start_transition(t, scene_a, false, 1000));
	EXPECT_EQ(picture_of_run(log, 1), 1) << "a second switch";

	// Deactivated, then a switch in the frame of its activation.
	ASSERT_TRUE(wait_until_done(t));
	host->set_output(nullptr);
	quorvel_host::captured_frame without;
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(host->next_frame(&without, 5s));
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	ASSERT_TRUE(host->start_transition(t, scene_b, false, 1000));
	EXPECT_EQ(picture_of_run(log, 2), 1) << "switch in the frame of activation";

	// An update with a new clip, and a switch at once: the old clip stays
	// in force until the new one is ready, so the run starts with picture 1
	// either way.
	ASSERT_TRUE(wait_until_done(t));
	update_clip(t, fixtures::clip("index_30fps.mov"), 10);
	ASSERT_TRUE(host->start_transition(t, scene_a, false, 1000));
	EXPECT_EQ(picture_of_run(log, 3), 1) << "switch right after an update";

	// A switch that comes mid-run (driven by hand: t goes back).
	ASSERT_TRUE(wait_until_done(t));
	begin_manual_switch(t);
	EXPECT_EQ(picture_of_run(log, 4), 1);
	host->set_manual_time(t, 0.5f);
	ASSERT_TRUE(wait_for_due(log, 10));
	host->set_manual_time(t, 0.2f);
	EXPECT_EQ(picture_of_run(log, 5), 1) << "switch mid-run";
}

// Serves a clip on a loopback port, slowly: each connection gets the whole
// clip in ten pieces 150 ms apart, so a probe or an opening takes 1.5 s.
class trickle_server {
      public:
	explicit trickle_server(const std::string &clip)
	{
		std::ifstream in(clip, std::ios::binary);
		bytes.assign(std::istreambuf_iterator<char>(in), {});
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof(address);
		if (listener < 0 || bind(listener, (sockaddr *)&address, size) != 0 ||
		    listen(listener, 4) != 0 || getsockname(listener, (sockaddr *)&address, &size))
			return;
		port = ntohs(address.sin_port);
		thread = std::thread([this] { serve(); });
	}
	~trickle_server()
	{
		stop = true;
		shutdown(listener, SHUT_RDWR);
		if (thread.joinable())
			thread.join();
		close(listener);
	}
	std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }

      private:
	void serve()
	{
		while (!stop) {
			int fd = accept(listener, nullptr, nullptr);
			if (fd < 0)
				return;
			size_t piece = bytes.size() / 10 + 1;
			for (size_t at = 0; at < bytes.size() && !stop; at += piece) {
				std::this_thread::sleep_for(150ms);
				if (send(fd, bytes.data() + at, std::min(piece, bytes.size() - at),
					 MSG_NOSIGNAL) <= 0)
					break;
			}
			close(fd);
		}
	}

	std::vector<char> bytes;
	int listener = -1;
	int port = 0;
	std::atomic<bool> stop{false};
	std::thread thread;
};

// The new clip arrives slowly, so its probe and its first pictures take
// seconds: the output goes on meanwhile, with the old clip playing, and the
// new clip becomes the transition's once it is ready.
TEST_F(first_picture, a_slow_new_clip_never_stalls_the_output)
{
	trickle_server server(fixtures::clip("index_vp9_alpha.webm"));
	obs_source_t *t = make_transition(fixtures::clip("index_60fps.mov"), 30);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t));
	host->set_transition_source(t, scene_a);
	host->set_output(t);
	host->take_frames();
	update_clip(t, server.url(), 12);

	// Meanwhile a switch plays the old clip, all 60 pictures.
	ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
	uint64_t before = obs_get_video_frame_time();
	std::vector<observed> seen = watch_from(before, 1500ms);
	int last = -1;
	for (const observed &o : seen)
		last = std::max(last, o.index);
	EXPECT_EQ(last, 59) << "the old clip did not play while the new one was prepared";
	// Off the output until the new clip is in force: taken up during a
	// switch, it would start a run there, before the switch below.
	host->set_output(scene_a);

	ASSERT_TRUE(wait_until_ready(t, 10s));
	// No output frame waited for the probe: the frames kept coming at the
	// output's pace.
	std::vector<quorvel_host::captured_frame> frames = host->take_frames();
	ASSERT_GT(frames.size(), 30u);
	uint64_t worst_gap = 0;
	for (size_t i = 1; i < frames.size(); i++)
		worst_gap = std::max(worst_gap, frames[i].timestamp - frames[i - 1].timestamp);
	EXPECT_LT(worst_gap, 250000000u) << "an output frame waited for the probe";
	EXPECT_EQ(setting_int(t, "numberOfFrames"), 24);

	// The new clip is the transition's now.
	expect_frame_exact_run(watch_switch(t), 24, 12);
}

} // namespace
