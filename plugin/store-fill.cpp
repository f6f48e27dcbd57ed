// Filling one clip store entry through the engine (see store-fill.h).

#include "store-fill.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "quorvel-log.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace {

enum class fill_failure {
	none,
	no_start,   // the engine could not start the playback
	unkeepable, // a picture or audio frame could not be kept
	too_large,  // the store's limit was reached
	no_picture, // nothing decoded: unreadable, or no video
	short_clip, // fewer pictures than the probe counted
	broken_off, // stop was requested
};

struct fill_job {
	clip_store_entry *entry = nullptr;
	std::stop_token stop;

	std::mutex mutex;
	std::condition_variable_any over;          // the playback ended, or the fill gave up
	bool ended = false;                        // mutex
	fill_failure failure = fill_failure::none; // mutex: the first reason given

	store_packer packer; // the video refresh thread's
};

// Ends the fill early: the worker stops waiting and frees the playback.
void give_up(fill_job *job, fill_failure failure)
{
	{
		std::lock_guard lock(job->mutex);
		if (job->failure == fill_failure::none)
			job->failure = failure;
		job->ended = true;
	}
	job->over.notify_all();
}

bool take_bytes(fill_job *job, uint64_t bytes)
{
	if (!store_budget_take(bytes)) {
		give_up(job, fill_failure::too_large);
		return false;
	}
	job->entry->compact += bytes;
	return true;
}

void give_bytes(fill_job *job, uint64_t bytes)
{
	store_budget_give(bytes);
	job->entry->compact -= bytes;
}

// The video refresh thread: each picture compressed as it is decoded.
bool store_video_frame(ff_frame *frame, void *opaque)
{
	auto *job = static_cast<fill_job *>(opaque);
	if (job->stop.stop_requested())
		return false;
	if (!frame || !frame->frame)
		return true;
	store_picture picture;
	if (!pack_store_picture(&job->packer, frame->frame, &picture)) {
		give_up(job, fill_failure::unkeepable);
		return false;
	}
	uint64_t bytes = store_picture_compact_bytes(picture);
	uint64_t raw = store_picture_raw_bytes(picture);
	if (!take_bytes(job, bytes))
		return false;
	try {
		job->entry->pictures.push_back(std::move(picture));
	} catch (const std::bad_alloc &) {
		give_bytes(job, bytes);
		give_up(job, fill_failure::unkeepable);
		return false;
	}
	job->entry->raw += raw;
	return true;
}

uint64_t audio_frame_bytes(const AVFrame *frame)
{
	uint64_t bytes = sizeof(AVFrame);
	for (const AVBufferRef *buf : frame->buf)
		bytes += buf ? buf->size : 0;
	for (int i = 0; i < frame->nb_extended_buf; i++)
		bytes += frame->extended_buf[i]->size;
	return bytes;
}

// The audio refresh thread: each frame kept as decoded.
bool store_audio_frame(ff_frame *frame, void *opaque)
{
	auto *job = static_cast<fill_job *>(opaque);
	if (job->stop.stop_requested())
		return false;
	if (!frame || !frame->frame)
		return true;
	ff_frame_ptr copy(av_frame_clone(frame->frame));
	if (!copy) {
		give_up(job, fill_failure::unkeepable);
		return false;
	}
	uint64_t bytes = audio_frame_bytes(copy.get());
	if (!take_bytes(job, bytes))
		return false;
	try {
		job->entry->sound.push_back(std::move(copy));
	} catch (const std::bad_alloc &) {
		give_bytes(job, bytes);
		give_up(job, fill_failure::unkeepable);
		return false;
	}
	return true;
}

// The demuxer thread: the playback ended by itself.
void playback_ended(void *opaque)
{
	auto *job = static_cast<fill_job *>(opaque);
	{
		std::lock_guard lock(job->mutex);
		job->ended = true;
	}
	job->over.notify_all();
}

// Plays the file through, as fast as it decodes, and frees the playback
// (its threads joined: nothing writes the entry afterwards).
fill_failure play_through(fill_job *job)
{
	ff_demuxer_ptr demuxer(ff_demuxer_create());
	if (!demuxer)
		return fill_failure::no_start;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, store_video_frame, nullptr, nullptr,
				 nullptr, nullptr, job);
	ff_demuxer_set_callbacks(&demuxer->audio_callbacks, store_audio_frame, nullptr, nullptr,
				 nullptr, nullptr, job);
	ff_demuxer_options options;
	options.unpaced = true;
	options.frame_threads = job->entry->hints.whole;
	options.ended = playback_ended;
	options.ended_opaque = job;
	if (!ff_demuxer_open(demuxer.get(), job->entry->key.path.c_str(), nullptr, options))
		return fill_failure::no_start;
	{
		std::unique_lock lock(job->mutex);
		job->over.wait(lock, job->stop, [job] { return job->ended; });
	}
	demuxer.reset();
	std::lock_guard lock(job->mutex);
	return job->failure;
}

fill_failure count_failure(const clip_store_entry *entry)
{
	size_t count = entry->pictures.size();
	if (count == 0)
		return fill_failure::no_picture;
	if (entry->hints.expected_pictures > 0 && count < entry->hints.expected_pictures)
		return fill_failure::short_clip;
	return fill_failure::none;
}

void log_failure(const clip_store_entry *entry, fill_failure failure, size_t count)
{
	const char *path = entry->key.path.c_str();
	const char *tail = "it plays from the file";
	unsigned long long limit_mib = clip_store_limit() / (1024 * 1024);
	unsigned long long expected = entry->hints.expected_pictures;
	switch (failure) {
	case fill_failure::no_start:
		quorvel_log(LOG_WARNING, "Clip store: %s cannot be decoded (no playback); %s", path,
			    tail);
		return;
	case fill_failure::unkeepable:
		quorvel_log(LOG_WARNING, "Clip store: a picture of %s cannot be kept; %s", path,
			    tail);
		return;
	case fill_failure::too_large:
		quorvel_log(LOG_WARNING, "Clip store: %s passes the store's limit of %llu MiB; %s",
			    path, limit_mib, tail);
		return;
	case fill_failure::no_picture:
		quorvel_log(LOG_WARNING, "Clip store: %s gave no picture; %s", path, tail);
		return;
	case fill_failure::short_clip:
		quorvel_log(LOG_WARNING, "Clip store: %s gave %llu of its %llu pictures; %s", path,
			    (unsigned long long)count, expected, tail);
		return;
	case fill_failure::none:
	case fill_failure::broken_off:
		return;
	}
}

// Lets go of what a failed fill took.
void drop_contents(clip_store_entry *entry)
{
	std::vector<store_picture>().swap(entry->pictures);
	std::vector<ff_frame_ptr>().swap(entry->sound);
	store_budget_give(entry->compact.exchange(0));
	entry->raw = 0;
}

void publish(clip_store_entry *entry, store_status status)
{
	{
		std::lock_guard lock(entry->mutex);
		entry->status.store(status, std::memory_order_release);
	}
	entry->changed.notify_all();
}

} // namespace

void fill_store_entry(clip_store_entry *entry, std::stop_token stop)
{
	fill_job job;
	job.entry = entry;
	job.stop = stop;
	if (entry->hints.expected_pictures > 0 && entry->hints.expected_pictures < (1u << 20)) {
		try {
			entry->pictures.reserve(size_t(entry->hints.expected_pictures));
		} catch (const std::bad_alloc &) {
		}
	}
	fill_failure failure = play_through(&job);
	if (stop.stop_requested())
		failure = fill_failure::broken_off;
	else if (failure == fill_failure::none)
		failure = count_failure(entry);
	if (failure != fill_failure::none) {
		log_failure(entry, failure, entry->pictures.size());
		drop_contents(entry);
	}
	publish(entry, failure == fill_failure::none ? store_status::filled : store_status::failed);
}
