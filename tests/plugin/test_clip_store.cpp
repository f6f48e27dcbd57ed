// The clip store on generated clips, without a host: pictures given back
// exactly as a live playback of the same file decodes them, entries shared
// and freed with their users, the store's limit, damaged files, breaking a
// fill off.

#include "clip-probe.h"
#include "clip-store.h"
#include "fixtures.h"
#include "log-capture.h"
#include "picture-converter.h"
#include "picture-planes.h"
#include "store-picture.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"

#include <obs.h>
#include <util/base.h>
#include <util/platform.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// A live playback of the whole file through the engine, as fast as it
// decodes: every picture and audio frame, cloned.
struct live_decode {
	std::mutex mutex;
	std::condition_variable over;
	bool ended = false;
	std::vector<ff_frame_ptr> pictures;
	std::vector<ff_frame_ptr> sound;

	static bool keep(std::vector<ff_frame_ptr> *into, live_decode *live, ff_frame *frame)
	{
		if (frame && frame->frame) {
			std::lock_guard lock(live->mutex);
			into->emplace_back(av_frame_clone(frame->frame));
		}
		return true;
	}
	static bool video(ff_frame *frame, void *opaque)
	{
		auto *live = static_cast<live_decode *>(opaque);
		return keep(&live->pictures, live, frame);
	}
	static bool audio(ff_frame *frame, void *opaque)
	{
		auto *live = static_cast<live_decode *>(opaque);
		return keep(&live->sound, live, frame);
	}
	static void done(void *opaque)
	{
		auto *live = static_cast<live_decode *>(opaque);
		{
			std::lock_guard lock(live->mutex);
			live->ended = true;
		}
		live->over.notify_all();
	}

	explicit live_decode(const std::string &path)
	{
		ff_demuxer_ptr demuxer(ff_demuxer_create());
		ff_demuxer_set_callbacks(&demuxer->video_callbacks, video, nullptr, nullptr,
					 nullptr, nullptr, this);
		ff_demuxer_set_callbacks(&demuxer->audio_callbacks, audio, nullptr, nullptr,
					 nullptr, nullptr, this);
		ff_demuxer_options options;
		options.unpaced = true;
		options.ended = done;
		options.ended_opaque = this;
		EXPECT_TRUE(ff_demuxer_open(demuxer.get(), path.c_str(), nullptr, options));
		std::unique_lock lock(mutex);
		over.wait(lock, [this] { return ended; });
	}
};

store_ref acquire(const std::string &path, store_fill_hints hints = {})
{
	store_key key;
	EXPECT_TRUE(store_key_of(path, &key)) << path;
	return clip_store_acquire(key, hints);
}

store_status wait_for(const store_ref &entry)
{
	return clip_store_wait(*entry, std::stop_token{});
}

// Rows of every plane, unpadded, equal.
void expect_same_planes(const AVFrame *got, const uint8_t *const data[4], const int linesize[4],
			int format, int width, int height, const std::string &what)
{
	ASSERT_EQ(got->format, format) << what;
	ASSERT_EQ(got->width, width) << what;
	ASSERT_EQ(got->height, height) << what;
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(format));
	for (int p = 0; p < av_pix_fmt_count_planes(AVPixelFormat(format)); p++) {
		int row = av_image_get_linesize(AVPixelFormat(format), width, p);
		int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
		for (int y = 0; y < rows; y++) {
			ASSERT_EQ(std::memcmp(got->data[p] + ptrdiff_t(y) * got->linesize[p],
					      data[p] + ptrdiff_t(y) * linesize[p], size_t(row)),
				  0)
			    << what << ": plane " << p << ", row " << y;
		}
	}
}

// The stored picture against the live one: its own planes and properties
// where the effect takes them, else the scaler's BGRA of it.
void expect_same_picture(const AVFrame *got, const AVFrame *live, picture_converter *converter,
			 const std::string &what)
{
	plane_format format = plane_format_for(live);
	if (format.layout != plane_layout::none) {
		expect_same_planes(got, live->data, live->linesize, live->format, live->width,
				   live->height, what);
		EXPECT_EQ(got->color_range, live->color_range) << what;
		EXPECT_EQ(got->colorspace, live->colorspace) << what;
		EXPECT_EQ(got->color_primaries, live->color_primaries) << what;
		EXPECT_EQ(got->color_trc, live->color_trc) << what;
		EXPECT_EQ(got->chroma_location, live->chroma_location) << what;
		EXPECT_EQ(av_cmp_q(got->sample_aspect_ratio, live->sample_aspect_ratio), 0) << what;
		EXPECT_EQ(got->pts, live->pts) << what;
		colour_rows a = picture_colour_rows(got, plane_format_for(got));
		colour_rows b = picture_colour_rows(live, format);
		EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << what << ": colour rows";
		return;
	}
	bgra_layout layout = bgra_layout_of(live->width, live->height);
	std::vector<uint8_t> bgra(layout.size);
	ASSERT_TRUE(convert_picture_into(converter, live, bgra.data(), layout.linesize));
	const uint8_t *data[4] = {bgra.data()};
	int linesize[4] = {layout.linesize};
	expect_same_planes(got, data, linesize, AV_PIX_FMT_BGRA, live->width, live->height, what);
	EXPECT_EQ(plane_format_for(got).layout, plane_layout::packed) << what;
}

class clip_store_test : public ::testing::Test {
      protected:
	log_capture log;

	void TearDown() override
	{
		clip_store_shutdown();
		unsetenv("QUORVEL_STORE_LIMIT_MB");
	}

	// Lines of the store's that contain needle.
	size_t logged(const std::string &needle)
	{
		std::lock_guard lock(log.mutex);
		size_t n = 0;
		for (const std::string &line : log.lines)
			n += line.find("Clip store") != std::string::npos &&
			     line.find(needle) != std::string::npos;
		return n;
	}
	size_t store_lines() { return logged(""); }
};

struct format_case {
	const char *clip;
	int stored_format; // what the store keeps: the decoder's, or BGRA
};

// Every path a picture takes into the store comes back bit for bit, with
// the properties the effect reads: planar 4:2:0 with and without alpha,
// 16-bit samples, NV12, packed RGB, odd sizes, and two formats that only
// the scaler takes.
TEST_F(clip_store_test, pictures_come_back_exactly_as_decoded)
{
	const format_case cases[] = {
	    {"ten_frames.mp4", AV_PIX_FMT_YUV420P},
	    {"vp9_alpha.webm", AV_PIX_FMT_YUVA420P},
	    {"colour-prores4444-bt709-tv.mov", AV_PIX_FMT_YUVA444P12LE},
	    {"colour-nv12-bt709-tv.mkv", AV_PIX_FMT_NV12},
	    {"colour-yuv420p-odd-bt709-tv.mkv", AV_PIX_FMT_YUV420P},
	    {"colour-nv12-odd-bt601-pc.mkv", AV_PIX_FMT_NV12},
	    {"index_alpha.mov", AV_PIX_FMT_ARGB},
	    {"paths-yuv411p.mkv", AV_PIX_FMT_BGRA},
	    {"paths-pal8.mov", AV_PIX_FMT_BGRA},
	};
	for (const format_case &c : cases) {
		std::string path = fixtures::clip(c.clip);
		live_decode live(path);
		ASSERT_GT(live.pictures.size(), 1u) << c.clip;
		store_ref entry = acquire(path, {live.pictures.size(), true});
		ASSERT_TRUE(entry) << c.clip;
		ASSERT_EQ(wait_for(entry), store_status::filled) << c.clip;
		ASSERT_EQ(clip_store_picture_count(*entry), live.pictures.size()) << c.clip;
		picture_converter converter;
		ff_frame_ptr frame(av_frame_alloc());
		for (size_t i = 0; i < live.pictures.size(); i++) {
			std::string what = std::string(c.clip) + " picture " + std::to_string(i);
			ASSERT_TRUE(clip_store_read_picture(*entry, i, frame.get())) << what;
			EXPECT_EQ(frame->format, c.stored_format) << what;
			expect_same_picture(frame.get(), live.pictures[i].get(), &converter, what);
		}
		store_size size = clip_store_size(*entry);
		EXPECT_GT(size.raw, 0u) << c.clip;
		EXPECT_GT(size.compact, 0u) << c.clip;
	}
	EXPECT_EQ(store_lines(), 0u);
	store_ref entry = acquire(fixtures::clip("ten_frames.mp4"));
	ASSERT_EQ(wait_for(entry), store_status::filled);
	ff_frame_ptr frame(av_frame_alloc());
	EXPECT_FALSE(clip_store_read_picture(*entry, 10, frame.get()));
	EXPECT_EQ(logged("holds no picture 10"), 1u);
}

// A frame is read into again in place when it fits, and one of the
// caller's with padded rows gets the same rows.
TEST_F(clip_store_test, frames_are_reused_and_padded_rows_kept)
{
	std::string path = fixtures::clip("colour-yuv420p-odd-bt709-tv.mkv");
	live_decode live(path);
	store_ref entry = acquire(path);
	ASSERT_EQ(wait_for(entry), store_status::filled);
	picture_converter converter;

	ff_frame_ptr frame(av_frame_alloc());
	ASSERT_TRUE(clip_store_read_picture(*entry, 0, frame.get()));
	const uint8_t *buffer = frame->data[0];
	ASSERT_TRUE(clip_store_read_picture(*entry, 1, frame.get()));
	EXPECT_EQ(frame->data[0], buffer);
	expect_same_picture(frame.get(), live.pictures[1].get(), &converter, "reused");

	ff_frame_ptr padded(av_frame_alloc());
	padded->format = AV_PIX_FMT_YUV420P;
	padded->width = live.pictures[0]->width;
	padded->height = live.pictures[0]->height;
	ASSERT_EQ(av_frame_get_buffer(padded.get(), 64), 0);
	ASSERT_NE(padded->linesize[0], padded->width);
	ASSERT_TRUE(clip_store_read_picture(*entry, 2, padded.get()));
	expect_same_picture(padded.get(), live.pictures[2].get(), &converter, "padded");

	// A frame another reference shares is left alone.
	ff_frame_ptr shared(av_frame_clone(frame.get()));
	ASSERT_TRUE(clip_store_read_picture(*entry, 3, frame.get()));
	EXPECT_NE(frame->data[0], shared->data[0]);
	expect_same_picture(shared.get(), live.pictures[1].get(), &converter, "shared");
	expect_same_picture(frame.get(), live.pictures[3].get(), &converter, "unshared");
}

// A plane LZ4 cannot shrink (noise) is kept as it is, not grown, and reads
// back the same into a new frame and into one with padded rows; a flat
// plane beside it is compressed.
TEST(store_picture, incompressible_planes_are_kept_as_they_are)
{
	ff_frame_ptr noisy(av_frame_alloc());
	noisy->format = AV_PIX_FMT_YUV420P;
	noisy->width = 322;
	noisy->height = 182;
	ASSERT_EQ(av_frame_get_buffer(noisy.get(), 64), 0);
	std::mt19937 random(7);
	for (int y = 0; y < noisy->height; y++)
		for (int x = 0; x < noisy->width; x++)
			noisy->data[0][y * noisy->linesize[0] + x] = uint8_t(random());
	for (int p = 1; p < 3; p++)
		std::memset(noisy->data[p], 128, size_t(noisy->linesize[p]) * 91);

	store_packer packer;
	store_picture stored;
	ASSERT_TRUE(pack_store_picture(&packer, noisy.get(), &stored));
	EXPECT_TRUE(stored.plane[0].as_is);
	EXPECT_EQ(stored.plane[0].packed, size_t(322 * 182));
	EXPECT_FALSE(stored.plane[1].as_is);
	EXPECT_LT(stored.plane[1].packed, size_t(161 * 91) / 10);
	EXPECT_LE(stored.data_size, store_picture_raw_bytes(stored));

	ff_frame_ptr fresh(av_frame_alloc());
	ASSERT_TRUE(unpack_store_picture(stored, fresh.get()));
	expect_same_planes(fresh.get(), noisy->data, noisy->linesize, noisy->format, 322, 182,
			   "new frame");
	ff_frame_ptr padded(av_frame_alloc());
	padded->format = AV_PIX_FMT_YUV420P;
	padded->width = 322;
	padded->height = 182;
	ASSERT_EQ(av_frame_get_buffer(padded.get(), 64), 0);
	ASSERT_NE(padded->linesize[0], 322);
	ASSERT_TRUE(unpack_store_picture(stored, padded.get()));
	expect_same_planes(padded.get(), noisy->data, noisy->linesize, noisy->format, 322, 182,
			   "padded frame");
}

// The clip's audio frames are kept in order, sample for sample.
TEST_F(clip_store_test, sound_is_kept_as_decoded)
{
	for (const char *name : {"video_audio.mp4", "index_vp9_alpha_audio.webm"}) {
		std::string path = fixtures::clip(name);
		live_decode live(path);
		ASSERT_FALSE(live.sound.empty()) << name;
		store_ref entry = acquire(path);
		ASSERT_EQ(wait_for(entry), store_status::filled) << name;
		const std::vector<ff_frame_ptr> &sound = clip_store_sound(*entry);
		ASSERT_EQ(sound.size(), live.sound.size()) << name;
		for (size_t i = 0; i < sound.size(); i++) {
			const AVFrame *a = sound[i].get();
			const AVFrame *b = live.sound[i].get();
			ASSERT_EQ(a->nb_samples, b->nb_samples) << name << " " << i;
			ASSERT_EQ(a->format, b->format) << name << " " << i;
			EXPECT_EQ(a->pts, b->pts) << name << " " << i;
			int bytes =
			    av_samples_get_buffer_size(nullptr, a->ch_layout.nb_channels,
						       a->nb_samples, AVSampleFormat(a->format), 1);
			int planes = av_sample_fmt_is_planar(AVSampleFormat(a->format))
					 ? a->ch_layout.nb_channels
					 : 1;
			for (int p = 0; p < planes; p++)
				EXPECT_EQ(std::memcmp(a->extended_data[p], b->extended_data[p],
						      size_t(bytes / planes)),
					  0)
				    << name << " " << i;
		}
	}
	store_ref silent = acquire(fixtures::clip("ten_frames.mp4"));
	ASSERT_EQ(wait_for(silent), store_status::filled);
	EXPECT_TRUE(clip_store_sound(*silent).empty());
}

// One fill for every user of a key; the entry lives as long as one of them
// and no longer, and the next acquire after that decodes afresh.
TEST_F(clip_store_test, users_share_one_fill_and_the_last_frees_it)
{
	std::string path = fixtures::clip("ten_frames.mp4");
	uint64_t fills = clip_store_fills();
	store_ref first = acquire(path);
	store_ref second = acquire(path);
	ASSERT_EQ(first.get(), second.get());
	ASSERT_EQ(wait_for(second), store_status::filled);
	EXPECT_EQ(clip_store_fills(), fills + 1);

	ff_frame_ptr before(av_frame_alloc());
	ASSERT_TRUE(clip_store_read_picture(*second, 5, before.get()));
	first.reset();
	ASSERT_EQ(clip_store_status(*second), store_status::filled);
	ff_frame_ptr after(av_frame_alloc());
	ASSERT_TRUE(clip_store_read_picture(*second, 5, after.get()));
	expect_same_planes(after.get(), before->data, before->linesize, before->format,
			   before->width, before->height, "kept for the other user");
	store_ref third = acquire(path);
	EXPECT_EQ(third.get(), second.get());
	EXPECT_EQ(clip_store_fills(), fills + 1);

	std::weak_ptr<clip_store_entry> watch = second;
	second.reset();
	third.reset();
	EXPECT_TRUE(watch.expired());
	store_ref again = acquire(path);
	ASSERT_EQ(wait_for(again), store_status::filled);
	EXPECT_EQ(clip_store_fills(), fills + 2);
	EXPECT_EQ(clip_store_picture_count(*again), 10u);
}

// A file rewritten on disk, with a new size or only a new time, is a new
// entry; those who hold the old one keep its pictures.
TEST_F(clip_store_test, a_rewritten_file_is_a_new_entry)
{
	namespace fs = std::filesystem;
	fs::path file = fs::path(fixtures::temp_dir()) / "rewritten.mp4";
	fs::copy_file(fixtures::clip("ten_frames.mp4"), file, fs::copy_options::overwrite_existing);
	store_ref old_entry = acquire(file.string());
	ASSERT_EQ(wait_for(old_entry), store_status::filled);

	fs::copy_file(fixtures::clip("frames201_25fps.mp4"), file,
		      fs::copy_options::overwrite_existing);
	store_ref resized = acquire(file.string());
	ASSERT_NE(resized.get(), old_entry.get());
	ASSERT_EQ(wait_for(resized), store_status::filled);
	EXPECT_EQ(clip_store_picture_count(*resized), 201u);

	// The same bytes again, only a later modification time.
	fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
	store_ref touched = acquire(file.string());
	ASSERT_NE(touched.get(), resized.get());
	ASSERT_EQ(wait_for(touched), store_status::filled);
	EXPECT_EQ(clip_store_picture_count(*touched), 201u);

	EXPECT_EQ(clip_store_picture_count(*old_entry), 10u);
	ff_frame_ptr frame(av_frame_alloc());
	EXPECT_TRUE(clip_store_read_picture(*old_entry, 9, frame.get()));
	EXPECT_EQ(frame->width, 320);

	store_key missing;
	EXPECT_FALSE(
	    store_key_of((fs::path(fixtures::temp_dir()) / "none.mp4").string(), &missing));
}

// A clip larger than the store's limit stops filling, gives back what it
// took and fails with one line; the store's room is whole again after it.
TEST_F(clip_store_test, a_clip_past_the_limit_fails_once)
{
	setenv("QUORVEL_STORE_LIMIT_MB", "1", 1);
	EXPECT_EQ(clip_store_limit(), 1024u * 1024u);
	std::string path = fixtures::clip("index_prores4444_1080p60.mov");
	store_ref entry = acquire(path, {60, true});
	ASSERT_EQ(wait_for(entry), store_status::failed);
	EXPECT_EQ(clip_store_picture_count(*entry), 0u);
	EXPECT_EQ(clip_store_size(*entry).compact, 0u);
	EXPECT_EQ(store_lines(), 1u);
	EXPECT_EQ(logged(path + " passes the store's limit of 1 MiB; it plays from the file"), 1u);

	// Asked again while held: the failed entry, not a second decode.
	uint64_t fills = clip_store_fills();
	EXPECT_EQ(acquire(path, {60, true}).get(), entry.get());
	EXPECT_EQ(clip_store_fills(), fills);

	store_ref small = acquire(fixtures::clip("ten_frames.mp4"));
	EXPECT_EQ(wait_for(small), store_status::filled);
	EXPECT_LT(clip_store_size(*small).compact, 1024u * 1024u);
	EXPECT_EQ(store_lines(), 1u);

	unsetenv("QUORVEL_STORE_LIMIT_MB");
	EXPECT_EQ(clip_store_limit(), os_get_sys_total_size() / 4);
}

struct damaged_case {
	const char *clip;
	int expected; // pictures the caller expects; -1: what the probe counts
	store_status status;
	const char *line; // the one line a failure logs
};

// A damaged clip fills with what its probe counted; one that gives fewer,
// none, or does not open fails with one line.
TEST_F(clip_store_test, damaged_clips_fill_as_probed_or_fail_once)
{
	const damaged_case cases[] = {
	    {"truncated_faststart.mp4", -1, store_status::filled, nullptr},
	    {"truncated_faststart.mp4", 60, store_status::failed, "of its 60 pictures"},
	    {"truncated.mp4", 0, store_status::failed, "gave no picture"},
	    {"random.mp4", 0, store_status::failed, "gave no picture"},
	    {"audio_only.m4a", 0, store_status::failed, "gave no picture"},
	};
	for (const damaged_case &c : cases) {
		std::string path = fixtures::clip(c.clip);
		clip_probe probe = probe_clip(path.c_str());
		uint64_t expected = c.expected < 0 ? uint64_t(probe.count) : uint64_t(c.expected);
		{
			std::lock_guard lock(log.mutex);
			log.lines.clear();
		}
		store_ref entry = acquire(path, {expected, !probe.damaged});
		ASSERT_EQ(wait_for(entry), c.status) << c.clip;
		if (c.status == store_status::filled) {
			EXPECT_EQ(clip_store_picture_count(*entry), expected) << c.clip;
			EXPECT_EQ(store_lines(), 0u) << c.clip;
		} else {
			EXPECT_EQ(store_lines(), 1u) << c.clip;
			EXPECT_EQ(logged(path + " "), 1u) << c.clip;
			EXPECT_EQ(logged(c.line), 1u) << c.clip;
			EXPECT_EQ(logged("it plays from the file"), 1u) << c.clip;
		}
	}
}

// How long the worker takes to fill a small clip queued behind whatever it
// does now.
double seconds_to_fill_next(const char *name)
{
	auto start = clock_type::now();
	store_ref next = acquire(fixtures::clip(name));
	EXPECT_EQ(wait_for(next), store_status::filled) << name;
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Filling the heavy clip whole: how long it takes here, now.
double seconds_to_fill_whole(const std::string &heavy)
{
	auto start = clock_type::now();
	store_ref whole = acquire(heavy, {60, true});
	EXPECT_EQ(wait_for(whole), store_status::filled);
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Letting go of the last user of a filling entry breaks its fill off: the
// next clip's fill follows at once rather than after the whole decode.
TEST_F(clip_store_test, releasing_a_filling_entry_breaks_its_fill_off)
{
	std::string heavy = fixtures::clip("index_prores4444_1080p60.mov");
	double whole = seconds_to_fill_whole(heavy);

	// The heavy fill is queued behind a small one: once the small one is
	// filled, the worker has taken the heavy one up.
	store_ref small = acquire(fixtures::clip("ten_frames.mp4"));
	store_ref entry = acquire(heavy, {60, true});
	ASSERT_EQ(wait_for(small), store_status::filled);
	std::weak_ptr<clip_store_entry> watch = entry;
	entry.reset();
	EXPECT_TRUE(watch.expired());
	double next = seconds_to_fill_next("frames60_ntsc.mp4");
	EXPECT_LT(next, whole / 2) << "whole fill " << whole << " s";
	EXPECT_EQ(store_lines(), 0u);
}

// Shutting down breaks off the fill in progress and fails those queued;
// held entries stay as they are, and the store starts again on demand.
TEST_F(clip_store_test, shutdown_while_filling_returns)
{
	std::string heavy = fixtures::clip("index_prores4444_1080p60.mov");
	double whole = seconds_to_fill_whole(heavy);

	store_ref small = acquire(fixtures::clip("ten_frames.mp4"));
	store_ref entry = acquire(heavy, {60, true});
	store_ref queued = acquire(fixtures::clip("frames60_ntsc.mp4"));
	ASSERT_EQ(wait_for(small), store_status::filled);
	std::stop_source stop;
	stop.request_stop();
	EXPECT_EQ(clip_store_wait(*entry, stop.get_token()), store_status::filling);

	auto start = clock_type::now();
	clip_store_shutdown();
	double took = std::chrono::duration<double>(clock_type::now() - start).count();
	EXPECT_LT(took, whole / 2) << "whole fill " << whole << " s";
	EXPECT_EQ(wait_for(entry), store_status::failed);
	EXPECT_EQ(wait_for(queued), store_status::failed);
	EXPECT_EQ(clip_store_status(*small), store_status::filled);
	EXPECT_EQ(clip_store_picture_count(*small), 10u);
	EXPECT_EQ(store_lines(), 0u);

	uint64_t fills = clip_store_fills();
	EXPECT_EQ(acquire(heavy, {60, true}).get(), entry.get());
	seconds_to_fill_next("frames201_25fps.mp4");
	EXPECT_EQ(clip_store_fills(), fills + 1);
}

} // namespace
