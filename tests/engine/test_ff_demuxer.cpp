// Whole playbacks of generated clips through the demuxer, with a client that
// records every callback.

#include "ff-demuxer.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

using namespace std::chrono_literals;
using namespace playback;

namespace {

std::vector<double> pts_of(const std::vector<event> &frames)
{
	std::vector<double> pts;
	for (const auto &e : frames)
		pts.push_back(e.pts);
	return pts;
}

// The end call is the last callback of its media type before the decoders
// are freed, and there is exactly one.
void expect_single_end_last(const std::vector<event> &events, media type)
{
	int ends = 0;
	size_t last_frame = 0, end_at = 0;
	for (size_t i = 0; i < events.size(); i++) {
		if (events[i].type != type)
			continue;
		if (events[i].kind == ev_end) {
			ends++;
			end_at = i;
		} else if (events[i].kind == ev_frame || events[i].kind == ev_frame_initialize) {
			last_frame = i;
		}
	}
	EXPECT_EQ(ends, 1) << (type == video ? "video" : "audio");
	EXPECT_GT(end_at, last_frame) << (type == video ? "video" : "audio");
}

TEST(DemuxerPlayback, BFramesArePresentedOnceInOrderThenTheEnd)
{
	const std::string path = fixtures::clip("h264_bframes.mp4");
	const int count = fixtures::ffprobe_count_frames(path);
	ASSERT_EQ(count, 60);

	client c;
	ASSERT_TRUE(c.open(path));
	ASSERT_TRUE(c.wait_for_end());
	std::this_thread::sleep_for(200ms); // nothing may follow the end

	std::vector<event> events = c.all();
	std::vector<event> frames = c.of(video, ev_frame);
	ASSERT_EQ((int)frames.size(), count);
	for (int i = 0; i < count; i++)
		EXPECT_NEAR(frames[i].pts, i / 30.0, 1e-3) << "picture " << i;
	expect_single_end_last(events, video);
	EXPECT_EQ(c.of(audio, ev_frame).size(), 0u);

	// Presented on the clip's schedule: monotonic, about 1/30 s apart, the
	// whole clip taking about its length.
	for (int i = 1; i < count; i++)
		EXPECT_GE(frames[i].wall, frames[i - 1].wall);
	double span = (double)(frames.back().wall - frames.front().wall) / 1e6;
	EXPECT_GT(span, 59 / 30.0 * 0.8);
	EXPECT_LT(span, 59 / 30.0 + 1.5);
	double late_half = (double)(frames[59].wall - frames[30].wall) / 1e6;
	EXPECT_GT(late_half, 29 / 30.0 * 0.8);
	EXPECT_LT(late_half, 29 / 30.0 + 1.0);
}

TEST(DemuxerPlayback, FirstPicturesKeepTheirPaceAfterASlowStart)
{
	client c;
	// Setup takes long after the decoders were made; that is no lateness
	// to be made up by showing the first pictures in a rush.
	c.initialize_delay = 300ms;
	ASSERT_TRUE(c.open(fixtures::clip("h264_bframes.mp4")));
	ASSERT_TRUE(c.wait_for_end());
	std::vector<event> frames = c.of(video, ev_frame);
	ASSERT_EQ(frames.size(), 60u);
	// Pictures 1/30 s apart; a rush would show them 10 ms apart. One late
	// picture on a busy machine is followed by a shortened wait, so a
	// couple of short intervals are allowed.
	int short_intervals = 0;
	for (int i = 1; i <= 10; i++)
		short_intervals += frames[i].wall - frames[i - 1].wall < 20000;
	EXPECT_LE(short_intervals, 2);
}

// The first picture has no interval of its own: the stream's frame rate
// stands in for it, so a 10 fps clip is not shown 60 ms early from its
// second picture on.
TEST(DemuxerPlayback, FirstIntervalFollowsTheFrameRate)
{
	const std::string path = fixtures::temp_dir() + "/ten_fps.mp4";
	const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=s=160x90:r=10 "
				    "-frames:v 6 -c:v libx264 -pix_fmt yuv420p '" +
				    path + "'";
	ASSERT_EQ(std::system(command.c_str()), 0);

	client c;
	ASSERT_TRUE(c.open(path));
	ASSERT_TRUE(c.wait_for_end());
	std::vector<event> frames = c.of(video, ev_frame);
	ASSERT_EQ(frames.size(), 6u);
	double first = (double)(frames[1].wall - frames[0].wall) / 1e6;
	EXPECT_GT(first, 0.075);
	EXPECT_LT(first, 0.1 + 0.15);
	double span = (double)(frames[5].wall - frames[0].wall) / 1e6;
	EXPECT_GT(span, 0.5 * 0.9);
}

// Voluntary context switches of the whole process so far: a thread that
// sleeps on a condition adds none, one that polls adds one per wake-up.
long voluntary_switches()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_nvcsw;
}

bool pictures_at_least(const std::vector<event> &events, int n)
{
	return count_kind(events, video, ev_frame) >= n;
}

// A held playback shows its first picture at once and nothing more, with
// its threads asleep; after the release the rest follows at the clip's pace
// from that moment, every picture once, in order, then the end. Reading
// either ends (the clip fits in the packet queue) or waits for room.
TEST(DemuxerPlayback, HeldPlaybackCuesItsFirstPicture)
{
	for (bool queue_full : {false, true}) {
		SCOPED_TRACE(queue_full ? "reading waits for room" : "reading ended");
		client c;
		c.options.start_held = true;
		if (queue_full)
			c.options.video_packet_queue_size = 1;
		ASSERT_TRUE(c.open(fixtures::clip("h264_bframes.mp4")));
		// The first picture is shown and the second waits decoded in the
		// ring.
		ASSERT_TRUE(c.wait_until([](const std::vector<event> &events) {
			return pictures_at_least(events, 1) &&
			       count_kind(events, video, ev_frame_initialize) >= 2;
		}));
		// Held for a while: no picture comes, and no thread wakes to
		// look whether it may go on (a poll every few milliseconds
		// would switch dozens of times here).
		long switches = voluntary_switches();
		EXPECT_FALSE(c.wait_until(
		    [](const std::vector<event> &events) { return pictures_at_least(events, 2); },
		    600ms));
		EXPECT_LT(voluntary_switches() - switches, 25);
		ASSERT_EQ(c.of(video, ev_frame).size(), 1u);
		EXPECT_EQ(c.of(video, ev_end).size(), 0u);

		int64_t released = av_gettime_relative();
		ff_demuxer_release(c.demuxer);
		ASSERT_TRUE(c.wait_for_end());
		std::vector<event> frames = c.of(video, ev_frame);
		ASSERT_EQ(frames.size(), 60u);
		for (int i = 0; i < 60; i++)
			EXPECT_NEAR(frames[i].pts, i / 30.0, 1e-3) << "picture " << i;
		double second = (double)(frames[1].wall - released) / 1e6;
		EXPECT_GT(second, 0.02);
		EXPECT_LT(second, 0.2);
		double span = (double)(frames[59].wall - released) / 1e6;
		EXPECT_GT(span, 59 / 30.0 * 0.8);
		EXPECT_LT(span, 59 / 30.0 + 1.5);
		expect_single_end_last(c.all(), video);
	}
}

// Freeing a playback that is still held, its first picture shown, returns
// promptly and shows nothing more.
TEST(DemuxerPlayback, HeldPlaybackFreesPromptly)
{
	for (const char *name : {"index_vp9_alpha.webm", "multi_stream.mkv", "video_audio.mp4"}) {
		SCOPED_TRACE(name);
		client c;
		c.options.start_held = true;
		ASSERT_TRUE(c.open(fixtures::clip(name)));
		ASSERT_TRUE(c.wait_until(
		    [](const std::vector<event> &events) { return pictures_at_least(events, 1); }));
		auto start = std::chrono::steady_clock::now();
		c.free();
		EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
		EXPECT_EQ(c.of(video, ev_frame).size(), 1u);
		EXPECT_EQ(c.of(video, ev_end).size(), 0u);
	}
}

// The video of h264_bframes.mp4 (2 s) with only the first 0.2 s of the
// sound of audio_only.m4a, made once per test run.
std::string short_audio_clip()
{
	const std::string path = fixtures::temp_dir() + "/short_audio.mkv";
	const std::string sources[] = {fixtures::clip("h264_bframes.mp4"),
				       fixtures::clip("audio_only.m4a")};
	ff_input_ptr inputs[2];
	AVFormatContext *made = nullptr;
	EXPECT_EQ(avformat_alloc_output_context2(&made, nullptr, "matroska", path.c_str()), 0);
	ff_output_ptr owned_output(made);
	AVFormatContext *output = owned_output.get();
	if (!output)
		return path;

	for (int i = 0; i < 2; i++) {
		AVFormatContext *opened = nullptr;
		EXPECT_EQ(avformat_open_input(&opened, sources[i].c_str(), nullptr, nullptr), 0);
		inputs[i].reset(opened);
		EXPECT_GE(avformat_find_stream_info(inputs[i].get(), nullptr), 0);
		AVStream *stream = avformat_new_stream(output, nullptr);
		avcodec_parameters_copy(stream->codecpar, inputs[i]->streams[0]->codecpar);
		stream->codecpar->codec_tag = 0;
	}
	EXPECT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
	EXPECT_EQ(avformat_write_header(output, nullptr), 0);

	ff_packet_ptr owned_packet(av_packet_alloc());
	AVPacket *packet = owned_packet.get();
	for (int i = 0; i < 2; i++) {
		AVStream *source = inputs[i]->streams[0];
		while (av_read_frame(inputs[i].get(), packet) >= 0) {
			bool keep = packet->stream_index == 0 &&
				    (i == 0 || packet->pts * av_q2d(source->time_base) < 0.2);
			if (keep) {
				packet->stream_index = i;
				av_packet_rescale_ts(packet, source->time_base,
						     output->streams[i]->time_base);
				packet->pos = -1;
				EXPECT_EQ(av_interleaved_write_frame(output, packet), 0);
			}
			av_packet_unref(packet);
		}
	}
	EXPECT_EQ(av_write_trailer(output), 0);
	// Closes the file before the caller opens it.
	owned_output.reset();
	return path;
}

// The sound runs out long before the pictures, while reading goes on: its
// decode thread waits for packets that never come, and the end of the input
// must still reach it.
TEST(DemuxerPlayback, StreamThatRunsOutEarlyEndsWithTheInput)
{
	const std::string path = short_audio_clip();
	client c;
	// Reading keeps in step with the pictures shown.
	c.options.video_packet_queue_size = 1;
	ASSERT_TRUE(c.open(path));
	ASSERT_TRUE(c.wait_for_end(15s));

	std::vector<event> frames = c.of(video, ev_frame);
	std::vector<event> sound = c.of(audio, ev_frame);
	std::vector<event> sound_end = c.of(audio, ev_end);
	EXPECT_EQ(frames.size(), 60u);
	ASSERT_GT(sound.size(), 3u);
	EXPECT_LT(sound.back().pts, 0.25);
	ASSERT_EQ(sound_end.size(), 1u);
	// The sound ended with the input, well after its last packet.
	EXPECT_GT(sound_end[0].wall - frames.front().wall, 1000000);
	expect_single_end_last(c.all(), video);
}

TEST(DemuxerPlayback, IndexClipsShowEveryPictureOnceInOrder)
{
	struct row {
		const char *clip;
		int pixel_format; // of the decoded pictures, -1: any
	};
	const row rows[] = {
	    {"index_vp9_alpha.webm", AV_PIX_FMT_YUVA420P}, // alpha through libvpx-vp9
	    {"index_alpha.mov", -1},
	    {"index_vp9_alpha_audio.webm", AV_PIX_FMT_YUVA420P},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.clip);
		client c;
		c.read_index = true;
		ASSERT_TRUE(c.open(fixtures::clip(r.clip)));
		ASSERT_TRUE(c.wait_for_end());

		std::vector<event> frames = c.of(video, ev_frame);
		ASSERT_EQ(frames.size(), 24u);
		for (int i = 0; i < 24; i++) {
			EXPECT_EQ(frames[i].index, i);
			if (r.pixel_format >= 0) {
				EXPECT_EQ(frames[i].format, r.pixel_format) << "picture " << i;
			}
		}
		expect_single_end_last(c.all(), video);
	}
}

// Many clips at once, each its own playback: every picture that ffprobe
// counts is presented, and each started decoder ends exactly once.
TEST(DemuxerPlayback, EveryClipPlaysToItsLastPicture)
{
	struct row {
		const char *clip;
		bool has_audio;
	};
	const row rows[] = {
	    {"ten_frames.mp4", false},          {"frames60_ntsc.mp4", false},
	    {"one_frame.mp4", false},           {"image.png", false},
	    {"video_audio.mp4", true},          {"multi_stream.mkv", true},
	    {"start_offset.mp4", false},        {"backwards_ts.mkv", false},
	    {"truncated_faststart.mp4", false}, {"vp9_alpha.webm", false},
	    {"colorbars_bt709.mp4", false},     {"index_vp9_alpha_audio.webm", true},
	};

	std::vector<std::unique_ptr<client>> clients;
	for (const row &r : rows) {
		clients.push_back(std::make_unique<client>());
		ASSERT_TRUE(clients.back()->open(fixtures::clip(r.clip))) << r.clip;
	}

	for (size_t i = 0; i < clients.size(); i++) {
		const row &r = rows[i];
		SCOPED_TRACE(r.clip);
		client &c = *clients[i];
		ASSERT_TRUE(c.wait_for_end());

		int expected = fixtures::ffprobe_count_frames(fixtures::clip(r.clip));
		ASSERT_GT(expected, 0);
		std::vector<event> frames = c.of(video, ev_frame);
		EXPECT_EQ((int)frames.size(), expected);
		std::vector<event> events = c.all();
		expect_single_end_last(events, video);

		if (r.has_audio) {
			EXPECT_GT(c.of(audio, ev_frame).size(), 0u);
			expect_single_end_last(events, audio);
		} else {
			EXPECT_EQ(count_kind(events, audio, ev_format), 0);
		}
		c.free();
	}
}

TEST(DemuxerPlayback, OnlyTheFirstVideoAndAudioStreamsArePlayed)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("multi_stream.mkv")));
	ASSERT_TRUE(c.wait_for_end());

	std::vector<event> events = c.all();
	EXPECT_EQ(count_kind(events, video, ev_format), 1);
	EXPECT_EQ(count_kind(events, audio, ev_format), 1);
	// The second video stream (160x90, 15 pictures) is not shown; its
	// packets, and the subtitles, are released (LeakSanitizer checks).
	std::vector<event> frames = c.of(video, ev_frame);
	ASSERT_EQ(frames.size(), 30u);
	for (const event &e : frames) {
		EXPECT_EQ(e.width, 320);
		EXPECT_EQ(e.height, 240);
	}
}

TEST(DemuxerPlayback, StartOffsetClipStartsAtZero)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("start_offset.mp4")));
	ASSERT_TRUE(c.wait_for_end());

	std::vector<double> pts = pts_of(c.of(video, ev_frame));
	ASSERT_EQ(pts.size(), 30u);
	for (int i = 0; i < 30; i++)
		EXPECT_NEAR(pts[i], i / 30.0, 1e-3);
}

// The clock's source as the frames carry it: the sync type of the clock in
// every frame slot that was filled.
std::vector<int> sync_types(client &c, media type)
{
	std::vector<int> types;
	for (const event &e : c.of(type, ev_frame_initialize))
		types.push_back(e.sync_type);
	return types;
}

// The stream FFmpeg names as default is the master: its first picture or
// sound starts the clock, and the other stream waits for that. The master's
// first frame is held back on its decode thread to make the wait visible. A
// cover picture is never played, so a sound track with one plays alone.
TEST(DemuxerPlayback, DefaultStreamChoosesTheMasterClock)
{
	struct row {
		const char *clip;
		media master;
		size_t video_frames;
	};
	const row rows[] = {
	    {"audio_master.mkv", audio, 0}, // a sound track with a cover picture
	    {"multi_stream.mkv", video, 30},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.clip);
		const media slave = r.master == video ? audio : video;
		const int sync = r.master == video ? FF_SYNC_VIDEO_MASTER : FF_SYNC_AUDIO_MASTER;
		client c;
		std::atomic<bool> held{false};
		c.on_frame_initialize = [&](media type, const ff_frame *) {
			if (type == r.master && !held.exchange(true))
				std::this_thread::sleep_for(300ms);
		};
		int64_t opened = av_gettime_relative();
		ASSERT_TRUE(c.open(fixtures::clip(r.clip)));
		ASSERT_TRUE(c.wait_for_end());

		std::vector<event> master_frames = c.of(r.master, ev_frame);
		std::vector<event> slave_frames = c.of(slave, ev_frame);
		EXPECT_EQ(c.of(video, ev_frame).size(), r.video_frames);
		ASSERT_GT(c.of(audio, ev_frame).size(), 10u);
		for (media m : {video, audio})
			for (int type : sync_types(c, m))
				EXPECT_EQ(type, sync);

		expect_single_end_last(c.all(), audio);
		if (r.video_frames == 0)
			continue;
		// The slave waited for the held-back master.
		EXPECT_GT(slave_frames[0].wall - opened, 250000);
		EXPECT_GT(slave_frames[0].wall, master_frames[0].wall - 50000);
		expect_single_end_last(c.all(), video);
	}
}

// A decoder the client refuses is freed before it plays; the other plays,
// with the clock chosen again.
TEST(DemuxerPlayback, RefusedDecodersLeaveTheOtherPlaying)
{
	struct row {
		const char *name;
		bool format[2];     // video, audio
		bool initialize[2]; // video, audio
		bool plays[2];
		int sync_type; // of the audio clocks, when audio plays
	};
	const row rows[] = {
	    {"video refused by format",
	     {false, true},
	     {true, true},
	     {false, true},
	     FF_SYNC_AUDIO_MASTER},
	    {"video refused by initialize",
	     {true, true},
	     {false, true},
	     {false, true},
	     FF_SYNC_AUDIO_MASTER},
	    {"audio refused by format", {true, false}, {true, true}, {true, false}, -1},
	    {"audio refused by initialize", {true, true}, {true, false}, {true, false}, -1},
	    {"both refused by initialize", {true, true}, {false, false}, {false, false}, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		client c;
		for (int m = 0; m < 2; m++) {
			c.accept_format[m] = r.format[m];
			c.accept_initialize[m] = r.initialize[m];
		}
		ASSERT_TRUE(c.open(fixtures::clip("multi_stream.mkv")));
		ASSERT_TRUE(c.wait_for_end());
		std::this_thread::sleep_for(100ms);

		for (media m : {video, audio}) {
			SCOPED_TRACE(m == video ? "video" : "audio");
			std::vector<event> events = c.all();
			if (r.plays[m]) {
				EXPECT_GT(c.of(m, ev_frame).size(), 10u);
				expect_single_end_last(events, m);
			} else {
				EXPECT_EQ(count_kind(events, m, ev_frame), 0);
				EXPECT_EQ(count_kind(events, m, ev_end), 0);
				// Its one slot was offered to frame_free, empty, at once.
				std::vector<event> freed = c.of(m, ev_frame_free);
				ASSERT_EQ(freed.size(), 1u);
				EXPECT_TRUE(freed[0].slot_empty);
			}
		}
		if (r.plays[audio] && !r.plays[video]) {
			for (int type : sync_types(c, audio))
				EXPECT_EQ(type, r.sync_type);
		}
	}
}

TEST(DemuxerPlayback, AudioOnlyInputPlays)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("audio_only.m4a")));
	ASSERT_TRUE(c.wait_for_end());
	std::vector<event> frames = c.of(audio, ev_frame);
	ASSERT_GT(frames.size(), 10u);
	for (size_t i = 1; i < frames.size(); i++)
		EXPECT_GT(frames[i].pts, frames[i - 1].pts);
	expect_single_end_last(c.all(), audio);
	EXPECT_EQ(count_kind(c.all(), video, ev_format), 0);
}

// An input with no stream to play: a subtitle file.
std::string subtitles_only()
{
	const std::string path = fixtures::temp_dir() + "/subtitles_only.srt";
	FILE *file = fopen(path.c_str(), "w");
	EXPECT_NE(file, nullptr);
	if (file) {
		fputs("1\n00:00:00,000 --> 00:00:01,000\nno pictures here\n", file);
		fclose(file);
	}
	return path;
}

// An input that cannot be played calls no stream callback; its playback
// ends by itself all the same, with one ended notice, and the log names
// the input.
TEST(DemuxerPlayback, InputsThatCannotBePlayedEndAtOnce)
{
	const std::string missing = fixtures::temp_dir() + "/missing.mp4";
	const std::string inputs[] = {
	    fixtures::clip("zero_bytes.mp4"),
	    fixtures::clip("truncated.mp4"),
	    fixtures::clip("text.mp4"),
	    fixtures::clip("random.mp4"),
	    missing,
	    subtitles_only(),
	};
	for (const std::string &input : inputs) {
		SCOPED_TRACE(input);
		log_capture::get().clear();
		client c;
		ASSERT_TRUE(c.open(input));
		ASSERT_TRUE(c.wait_for_end(10s));
		c.free();
		EXPECT_TRUE(c.all().empty());
		EXPECT_EQ(c.ended_count(), 1);
		// The user is told which input failed, with the engine's prefix.
		EXPECT_GE(log_capture::get().count("[quorvel] ", AV_LOG_WARNING), 1);
		EXPECT_GE(log_capture::get().count(input, AV_LOG_WARNING), 1);
		if (input == missing) {
			EXPECT_EQ(log_capture::get().count("[quorvel] unable to open input " +
							       missing +
							       " (No such file or directory)",
							   AV_LOG_ERROR),
				  1);
		}
	}
}

TEST(DemuxerPlayback, ForcedInputFormat)
{
	{
		SCOPED_TRACE("a known format");
		client c;
		ASSERT_TRUE(c.open(fixtures::clip("ten_frames.mp4"), "mov"));
		ASSERT_TRUE(c.wait_for_end());
		EXPECT_EQ(c.of(video, ev_frame).size(), 10u);
	}
	{
		SCOPED_TRACE("an unknown format falls back to detection");
		log_capture::get().clear();
		client c;
		ASSERT_TRUE(c.open(fixtures::clip("ten_frames.mp4"), "no_such_format"));
		ASSERT_TRUE(c.wait_for_end());
		EXPECT_EQ(c.of(video, ev_frame).size(), 10u);
		EXPECT_EQ(log_capture::get().count("unable to find input format no_such_format",
						   AV_LOG_WARNING),
			  1);
	}
}

TEST(DemuxerPlayback, OpensOncePerDemuxer)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("one_frame.mp4")));
	EXPECT_FALSE(ff_demuxer_open(c.demuxer, fixtures::clip("ten_frames.mp4").c_str(), nullptr,
				     ff_demuxer_options{}));
	ASSERT_TRUE(c.wait_for_end());
	EXPECT_EQ(c.of(video, ev_frame).size(), 1u);
}

// The ended notice comes once, after every stream's end call, for a clip
// with pictures and sound; nothing follows it.
TEST(DemuxerEnded, ComesOnceAfterEveryStreamsEnd)
{
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("video_audio.mp4")));
	ASSERT_TRUE(c.wait_for_end());
	int64_t ended = 0;
	{
		std::lock_guard<std::mutex> lock(c.mutex);
		ended = c.ended_wall;
	}
	c.free();
	EXPECT_EQ(c.ended_count(), 1);
	for (const event &e : c.all()) {
		if (e.kind != ev_frame_free) {
			EXPECT_LE(e.wall, ended);
		}
	}
	expect_single_end_last(c.all(), video);
	expect_single_end_last(c.all(), audio);
}

// Unpaced: every picture, in order, as fast as it decodes: a 2 s clip in a
// fraction of its length, with and without a held start (which unpaced
// ignores).
TEST(DemuxerUnpaced, DeliversEveryPictureInOrderAtOnce)
{
	const std::string path = fixtures::clip("h264_bframes.mp4");
	for (bool held : {false, true}) {
		SCOPED_TRACE(held ? "asked to start held" : "not held");
		client c;
		c.options.unpaced = true;
		c.options.start_held = held;
		c.options.lead_us = 500000;
		c.read_index = false;
		int64_t opened = av_gettime_relative();
		ASSERT_TRUE(c.open(path));
		ASSERT_TRUE(c.wait_for_end());
		int64_t took = av_gettime_relative() - opened;

		std::vector<event> frames = c.of(video, ev_frame);
		ASSERT_EQ(frames.size(), 60u);
		for (int i = 0; i < 60; i++)
			EXPECT_NEAR(frames[i].pts, i / 30.0, 1e-3) << "picture " << i;
		expect_single_end_last(c.all(), video);
		// Paced it takes 2 s; a sanitizer build on a loaded machine still
		// decodes these pictures many times faster.
		EXPECT_LT(took, 1000000);
	}
}

// A frame callback that says false stops its stream: nothing more of it
// is presented, its end call follows at once, the other stream plays on
// and the playback still ends by itself.
TEST(DemuxerPlayback, FrameCallbackFalseStopsItsStream)
{
	for (bool unpaced : {false, true}) {
		SCOPED_TRACE(unpaced ? "unpaced" : "paced");
		client c;
		c.options.unpaced = unpaced;
		c.on_frame = [](media type, const ff_frame *) { return type != video; };
		ASSERT_TRUE(c.open(fixtures::clip("video_audio.mp4")));
		ASSERT_TRUE(c.wait_for_end());
		EXPECT_EQ(c.of(video, ev_frame).size(), 1u);
		expect_single_end_last(c.all(), video);
		EXPECT_GT(c.of(audio, ev_frame).size(), 10u);
		expect_single_end_last(c.all(), audio);
	}
}

} // namespace
