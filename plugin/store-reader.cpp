// Reading a playback's pictures from the clip store (see store-reader.h).

#include "store-reader.h"

#include "quorvel-log.h"

#include "ff-thread.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <atomic>
#include <new>
#include <thread>
#include <vector>

// How far the sound is handed on ahead of the picture being read.
static constexpr int64_t sound_ahead_us = 1000000;

struct store_reader {
	store_ref clip;
	store_ref matte;
	uint64_t next = 1;         // number of the next picture to read
	uint64_t shared_until = 0; // the last one read from the shared ones
	AVRational rate = {0, 1};
	bool with_sound = false;
	store_reader_sink sink = {};

	// Frames decompressed into, used again once the playback let go of
	// them; the matte's likewise.
	std::vector<ff_frame_ptr> frames;
	std::vector<ff_frame_ptr> matte_frames;
	size_t sound_next = 0;   // stored audio frames handed on
	int64_t sound_us = 0;    // their length
	bool sound_over = false; // the sound's end was told, or no more is wanted
	std::atomic<bool> stop{false};
	std::thread thread;
};

// A frame of the set that the playback no longer references (all of its
// buffers writable), or a new one; none without memory.
static AVFrame *free_frame(std::vector<ff_frame_ptr> &frames)
{
	for (ff_frame_ptr &frame : frames)
		if (!frame->buf[0] || av_frame_is_writable(frame.get()))
			return frame.get();
	ff_frame_ptr frame(av_frame_alloc());
	if (!frame)
		return nullptr;
	try {
		frames.push_back(std::move(frame));
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
	return frames.back().get();
}

// When picture number starts on the clip's timeline.
static int64_t picture_start_us(const store_reader *reader, uint64_t number)
{
	AVRational rate = reader->rate;
	if (rate.num <= 0 || rate.den <= 0 || number == 0)
		return 0;
	return av_rescale(int64_t(number - 1), int64_t(rate.den) * 1000000, rate.num);
}

static int64_t audio_us(const AVFrame *audio)
{
	return audio->sample_rate > 0 ? av_rescale(audio->nb_samples, 1000000, audio->sample_rate)
				      : 0;
}

// Hands on the stored sound up to until_us of the clip (all of it for
// INT64_MAX), then tells its end.
static void hand_on_sound(store_reader *reader, int64_t until_us)
{
	if (!reader->with_sound || reader->sound_over)
		return;
	const std::vector<ff_frame_ptr> &sound = clip_store_sound(*reader->clip);
	while (reader->sound_next < sound.size() && reader->sound_us <= until_us) {
		if (reader->stop)
			return;
		const AVFrame *audio = sound[reader->sound_next++].get();
		reader->sound_us += audio_us(audio);
		if (!reader->sink.sound(reader->sink.opaque, audio)) {
			reader->sound_over = true;
			return;
		}
	}
	if (reader->sound_next == sound.size()) {
		reader->sound_over = true;
		reader->sink.sound(reader->sink.opaque, nullptr);
	}
}

// Picture number of the entry into frame: one of the shared first ones, or
// decompressed into frame's own buffers.
static bool read_picture(const store_reader *reader, const clip_store_entry &entry, uint64_t number,
			 AVFrame *frame)
{
	size_t index = size_t(number - 1);
	if (number <= reader->shared_until)
		return clip_store_share_picture(entry, index, frame);
	return clip_store_read_picture(entry, index, frame);
}

// The matte picture paired with picture number: the matte's own of that
// number, or its last. None when the matte has none or it cannot be read.
static const AVFrame *read_matte(store_reader *reader, uint64_t number)
{
	if (!reader->matte)
		return nullptr;
	size_t count = clip_store_picture_count(*reader->matte);
	if (count == 0)
		return nullptr;
	uint64_t paired = number <= count ? number : uint64_t(count);
	AVFrame *frame = free_frame(reader->matte_frames);
	if (!frame || !read_picture(reader, *reader->matte, paired, frame))
		return nullptr;
	return frame;
}

static void read_pictures(store_reader *reader)
{
	size_t count = clip_store_picture_count(*reader->clip);
	for (; reader->next <= count && !reader->stop; reader->next++) {
		uint64_t number = reader->next;
		hand_on_sound(reader, picture_start_us(reader, number) + sound_ahead_us);
		AVFrame *frame = free_frame(reader->frames);
		// A picture that cannot be read is passed over, as live playback
		// passes over one it cannot take.
		if (!frame || !read_picture(reader, *reader->clip, number, frame))
			continue;
		const AVFrame *matte = read_matte(reader, number);
		if (!reader->sink.picture(reader->sink.opaque, frame, number, matte))
			return;
	}
	if (reader->stop)
		return;
	hand_on_sound(reader, INT64_MAX);
	reader->sink.ended(reader->sink.opaque);
}

store_reader_ptr start_store_reader(store_ref clip, store_ref matte, uint64_t first,
				    uint64_t shared_until, AVRational rate, bool with_sound,
				    const store_reader_sink &sink)
{
	store_reader_ptr reader(new (std::nothrow) store_reader{});
	if (!reader)
		return nullptr;
	reader->clip = std::move(clip);
	reader->matte = std::move(matte);
	reader->next = first > 0 ? first : 1;
	reader->shared_until = shared_until;
	reader->rate = rate;
	reader->with_sound = with_sound && sink.sound;
	reader->sink = sink;
	store_reader *raw = reader.get();
	if (!ff_thread_start(reader->thread, "quorvel replay", [raw] { read_pictures(raw); })) {
		quorvel_log(LOG_WARNING, "Couldn't start quorvel playback from memory (no thread)");
		return nullptr;
	}
	return reader;
}

void store_reader_deleter::operator()(store_reader *reader) const
{
	if (!reader)
		return;
	reader->stop = true;
	ff_thread_join(reader->thread);
	delete reader;
}
