// Decoder choice for a stream: hardware when asked for and available, the
// libvpx decoders for VP8 and VP9, one thread for still-image codecs; the
// decoder thread rule.

#include "ff-owners.h"
#include "ff-stream-setup.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

using namespace playback;

namespace {

bool vaapi_device_available()
{
	AVBufferRef *device = nullptr;
	if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
		return false;
	ff_buffer_ptr owned(device);
	return true;
}

// The one rule for the video stream a clip is counted and played by.
TEST(StreamSetup, VideoStreamIsTheDefaultOneNeverACover)
{
	struct row {
		const char *clip;
		int stream;
	};
	const row rows[] = {
	    {"two_videos.mp4", 1},       // the second is marked default
	    {"multi_stream.mkv", 0},     // both marked: the first
	    {"index_vp9_alpha.webm", 0}, // the only one
	    {"audio_master.mkv", -1},    // a cover picture is no clip
	    {"audio_only.m4a", -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.clip);
		AVFormatContext *raw = nullptr;
		ASSERT_EQ(
		    avformat_open_input(&raw, fixtures::clip(r.clip).c_str(), nullptr, nullptr), 0);
		ff_input_ptr format(raw);
		ASSERT_GE(avformat_find_stream_info(format.get(), nullptr), 0);
		EXPECT_EQ(ff_find_video_stream(format.get()), r.stream);
	}

	// The playback plays that stream: all 60 pictures of the second.
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("two_videos.mp4")));
	ASSERT_TRUE(c.wait_for_end());
	EXPECT_EQ(c.of(video, ev_frame).size(), 60u);
}

TEST(StreamSetup, HardwareRequestFallsBackToSoftwareWithAWarning)
{
	log_capture::get().clear();
	client c;
	c.options.is_hw_decoding = true;
	const std::string path = fixtures::clip("h264_bframes.mp4");
	ASSERT_TRUE(c.open(path));
	ASSERT_TRUE(c.wait_for_end());

	std::vector<event> frames = c.of(video, ev_frame);
	ASSERT_EQ(frames.size(), 60u);
	for (const event &e : frames) {
		// Plain system-memory pictures either way.
		const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)e.format);
		ASSERT_NE(desc, nullptr);
		EXPECT_FALSE(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
	}
	if (!vaapi_device_available()) {
		char text[64];
		snprintf(text, sizeof(text), "no hardware decoder found for codec with id %d",
			 (int)AV_CODEC_ID_H264);
		EXPECT_EQ(log_capture::get().count(text, AV_LOG_WARNING), 1);
		// The message names the clip, then FFmpeg's reason.
		EXPECT_EQ(log_capture::get().count(text + (" in " + path + " ("), AV_LOG_WARNING),
			  1);
	}
}

TEST(StreamSetup, NoHardwareLookupUnlessAsked)
{
	log_capture::get().clear();
	client c;
	ASSERT_TRUE(c.open(fixtures::clip("ten_frames.mp4")));
	ASSERT_TRUE(c.wait_for_end());
	EXPECT_EQ(c.of(video, ev_frame).size(), 10u);
	EXPECT_EQ(log_capture::get().count("no hardware decoder found"), 0);
}

TEST(StreamSetup, DecoderChoicePerCodec)
{
	struct row {
		const char *clip;
		bool hardware;
		const char *decoder;
		int thread_count; // -1: not looked at
	};
	const row rows[] = {
	    {"vp9_alpha.webm", false, "libvpx-vp9", -1},
	    // The hardware attempt fails here and the software path still
	    // prefers libvpx.
	    {"index_vp9_alpha.webm", true, "libvpx-vp9", -1},
	    {"image.png", false, "png", 1},
	    {"ten_frames.mp4", false, "h264", -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.clip);
		if (r.hardware && vaapi_device_available())
			continue; // the native decoder would then decode on the device
		client c;
		c.options.is_hw_decoding = r.hardware;
		ASSERT_TRUE(c.open(fixtures::clip(r.clip)));
		ASSERT_TRUE(c.wait_for_end());
		std::vector<event> formats = c.of(video, ev_format);
		ASSERT_EQ(formats.size(), 1u);
		EXPECT_EQ(formats[0].codec_name, r.decoder);
		if (r.thread_count >= 0) {
			EXPECT_EQ(formats[0].thread_count, r.thread_count);
		}
		EXPECT_GT(c.of(video, ev_frame).size(), 0u);
	}
}

// Half the cores, 1 to max_decoder_threads.
TEST(StreamSetup, DecoderThreadsAreHalfTheCores)
{
	struct row {
		int cores;
		int threads;
	};
	const row rows[] = {{1, 1}, {2, 1},  {3, 1},  {4, 2},  {5, 2},  {6, 3},
			    {8, 4}, {15, 7}, {16, 8}, {17, 8}, {64, 8}, {0, 1}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.cores);
		EXPECT_EQ(ff_decoder_threads_for_cores(r.cores), r.threads);
	}
}

// Restricts the calling thread (and threads it starts) to its first n CPUs
// while it lives; pinned is false when it has fewer.
class first_cpus {
      public:
	explicit first_cpus(int n)
	{
		CPU_ZERO(&before);
		if (sched_getaffinity(0, sizeof(before), &before) != 0)
			return;
		cpu_set_t only;
		CPU_ZERO(&only);
		for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
			if (CPU_ISSET(cpu, &before)) {
				CPU_SET(cpu, &only);
				taken++;
			}
		}
		pinned = CPU_COUNT(&only) == n && sched_setaffinity(0, sizeof(only), &only) == 0;
	}
	~first_cpus() { sched_setaffinity(0, sizeof(before), &before); }
	first_cpus(const first_cpus &) = delete;
	first_cpus &operator=(const first_cpus &) = delete;

	bool pinned = false;

      private:
	cpu_set_t before;
};

// The rule counts the cores the process may run on (as under taskset), and
// a playback's frame-threaded decoder gets that many threads.
TEST(StreamSetup, DecoderThreadsFollowTheAffinityMask)
{
	for (int cores : {2, 4}) {
		SCOPED_TRACE(cores);
		first_cpus cpus(cores);
		if (!cpus.pinned)
			GTEST_SKIP() << "fewer than " << cores << " CPUs to run on";
		EXPECT_EQ(ff_decoder_thread_count(), ff_decoder_threads_for_cores(cores));

		client c;
		ASSERT_TRUE(c.open(fixtures::clip("ten_frames.mp4")));
		ASSERT_TRUE(c.wait_for_end());
		std::vector<event> formats = c.of(video, ev_format);
		ASSERT_EQ(formats.size(), 1u);
		EXPECT_EQ(formats[0].thread_count, ff_decoder_threads_for_cores(cores));
		EXPECT_EQ(c.of(video, ev_frame).size(), 10u);
	}
}

// The process-wide cap bounds every decoder made after it, and lifting it
// brings the rule back.
TEST(StreamSetup, DecoderThreadCapBoundsEveryDecoder)
{
	const int uncapped = ff_decoder_thread_count();
	for (int cap : {1, 2}) {
		SCOPED_TRACE(cap);
		ff_set_decoder_thread_cap(cap);
		EXPECT_EQ(ff_decoder_thread_count(), std::min(cap, uncapped));

		client c;
		ASSERT_TRUE(c.open(fixtures::clip("ten_frames.mp4")));
		ASSERT_TRUE(c.wait_for_end());
		std::vector<event> formats = c.of(video, ev_format);
		ASSERT_EQ(formats.size(), 1u);
		EXPECT_EQ(formats[0].thread_count, std::min(cap, uncapped));
	}
	ff_set_decoder_thread_cap(0);
	EXPECT_EQ(ff_decoder_thread_count(), uncapped);
}

TEST(StreamSetup, HardwareFormatIsPickedWhenOffered)
{
	const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
	ASSERT_NE(h264, nullptr);
	const AVCodecHWConfig *config = find_hardware_config(h264);
	if (!config)
		GTEST_SKIP() << "this FFmpeg has no VAAPI support for H.264";
	EXPECT_EQ(config->pix_fmt, AV_PIX_FMT_VAAPI);

	ff_codec_ptr owned(avcodec_alloc_context3(h264));
	AVCodecContext *context = owned.get();
	const AVPixelFormat with_device[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
	EXPECT_EQ(hardware_get_format(context, with_device), AV_PIX_FMT_VAAPI);
	// Not offered: the first software format, never one that was not.
	const AVPixelFormat without[] = {AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P10LE,
					 AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
	EXPECT_EQ(hardware_get_format(context, without), AV_PIX_FMT_YUV420P10LE);

	// A codec without a device configuration gets no hardware attempt.
	EXPECT_EQ(find_hardware_config(avcodec_find_decoder(AV_CODEC_ID_PNG)), nullptr);
}

} // namespace
