// One playback of a clip (see clip-player.h). A separate matte file plays on
// a demuxer of its own beside the clip's, as fast as its short queue allows;
// each clip picture takes the matte picture of its number before it is
// queued, so the two are drawn together.

#include "clip-player.h"

#include "clip-runs.h"
#include "quorvel-log.h"
#include "quorvel-transition.h"

#include "ff-frame-queue.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

// Pictures waiting per playback: those of the next 50 ms, at least 3 and
// at most 8, so that a fast clip keeps as much time in hand as a 60 fps
// one; on the plane path each in the decoder's own buffers. Memory of a
// full queue at 1080p, for clips up to 60 fps (3 pictures), at 120 fps (6)
// and at the most (8):
//   4:2:0 8-bit, 1920 x 1080 + 2 x 960 x 540 bytes = 3.1 MB a picture:
//     9.3 MB, 18.7 MB, 24.9 MB;
//   4:4:4 with alpha, four full planes: at 8 bits 8.3 MB a picture
//     (24.9, 49.8, 66.4 MB); at 10 or 12 bits (16-bit samples, ProRes
//     4444) 16.6 MB a picture (49.8, 99.5, 132.7 MB);
//   the scaler path's BGRA, 8.3 MB a picture: 24.9, 49.8, 66.4 MB (plus
//     the one being converted and two spare buffers).
// Render keeps one more: the picture on screen.
static constexpr int64_t picture_queue_span_us = 50000;
static constexpr size_t picture_queue_least = 3;
static constexpr size_t picture_queue_most = 8;
// How far ahead of their time the engine presents pictures: enough to
// have the next pictures converted before their output frames come.
static constexpr int64_t presentation_lead_us = 100000;

// Buffers kept for reuse per playback; more would only hold memory.
static constexpr size_t spare_buffers = 2;
// A matte picture is presented this long before its time: at once, for
// any clip the transition can play.
static constexpr int64_t matte_lead_us = int64_t(24) * 3600 * 1000000;
// How often a clip picture waiting for its matte looks whether the matte's
// playback gave up.
static constexpr std::chrono::milliseconds matte_poll(10);

bool player_ready(const clip_player *player)
{
	return player->queue.size() >= player->ready_count || player->ended;
}

// How many of the clip's pictures start within a span of time (none when
// the clip states no rate).
static size_t pictures_within(int64_t span_us, AVRational rate)
{
	if (rate.num <= 0 || rate.den <= 0)
		return 0;
	return size_t(std::ceil(double(span_us) / 1e6 * rate.num / rate.den));
}

static size_t picture_queue_capacity(AVRational rate)
{
	size_t count = std::max(picture_queue_least, pictures_within(picture_queue_span_us, rate));
	return std::min(count, picture_queue_most);
}

// The pictures a held standby converts ahead: the first and those starting
// strictly within the lead after it (the engine may cue one more on its
// edge), as many as its queue takes and the clip has.
static size_t pictures_held_ahead(const clip_state &clip)
{
	size_t count = std::max<size_t>(1, pictures_within(presentation_lead_us, clip.rate));
	count = std::min(count, picture_queue_capacity(clip.rate));
	return std::max<size_t>(1, std::min<size_t>(count, size_t(clip.frame_count)));
}

// Takes a buffer drawn from before, so the common path allocates nothing.
static void reuse_spare(clip_player *player)
{
	std::lock_guard lock(player->owner->runs.mutex);
	const clip_picture &back = player->back;
	if (!back.planes.frame && !back.bgra.pixels && !player->spare.empty()) {
		player->back = std::move(player->spare.back());
		player->spare.pop_back();
	}
}

// Keeps a drawn picture's buffers for reuse; the decoder's planes go back
// to the decoder at once.
static void keep_spare(clip_player *player, clip_picture &&picture)
{
	drop_plane_picture(&picture.planes);
	picture.matte.reset();
	if (player->spare.size() < spare_buffers)
		player->spare.push_back(std::move(picture));
}

bool take_due_picture(clip_player *player, uint64_t due, clip_picture *front)
{
	std::deque<clip_picture> &queue = player->queue;
	while (queue.size() >= 2 && queue[1].number <= due) {
		keep_spare(player, std::move(queue.front()));
		queue.pop_front();
	}
	if (queue.empty() || queue.front().number > due)
		return false;
	std::swap(*front, queue.front());
	keep_spare(player, std::move(queue.front()));
	queue.pop_front();
	return true;
}

// Waits with the runs mutex until the player is retired or the queue has
// room; false when it was retired.
template <class Queue>
static bool wait_for_room(clip_player *player, const Queue &queue,
			  std::unique_lock<std::mutex> &lock)
{
	player->owner->runs.room.wait(
	    lock, [&] { return player->retired || queue.size() < player->capacity; });
	return !player->retired;
}

// Queues the converted picture, waiting while the queue is full. False when
// the playback was retired meanwhile. Called with the runs mutex.
static bool queue_picture(clip_player *player, std::unique_lock<std::mutex> &lock)
{
	if (!wait_for_room(player, player->queue, lock))
		return false;
	player->queue.push_back(std::move(player->back));
	player->back = clip_picture{};
	return true;
}

// Keeps the picture's planes, or converts it to BGRA when the effect has no
// conversion for its format (or every picture is to be converted).
static bool take_picture(picture_converter *converter, bool cpu_conversion, const AVFrame *picture,
			 picture_data *out)
{
	plane_format format = cpu_conversion ? plane_format{} : plane_format_for(picture);
	out->planar = format.layout != plane_layout::none;
	if (out->planar)
		return keep_plane_picture(picture, format, &out->planes);
	drop_plane_picture(&out->planes);
	return convert_picture(converter, picture, &out->bgra);
}

// The matte playback's frame callback: queues each matte picture, waiting
// while the queue is full.
static bool matte_frame_callback(ff_frame *frame, void *opaque)
{
	auto *player = static_cast<clip_player *>(opaque);
	runs_exchange &runs = player->owner->runs;
	std::shared_ptr<picture_data> matte;
	if (frame && frame->frame) {
		matte = std::make_shared<picture_data>();
		if (!take_picture(&player->matte_converter, player->cpu_conversion, frame->frame,
				  matte.get()))
			matte.reset();
	}
	{
		std::unique_lock lock(runs.mutex);
		if (!matte) {
			// Its end, or a picture that could not be taken (nothing
			// after it is paired then, so no picture pairs with a later
			// one's matte): the clip goes on with the matte picture it has.
			player->matte_ended = true;
		} else if (!player->matte_ended) {
			if (!wait_for_room(player, player->matte_queue, lock))
				return false;
			player->matte_queue.push_back(std::move(matte));
		}
	}
	runs.matte_delivered.notify_all();
	return !frame || matte;
}

// True when the matte's playback ended without ever starting a decoder (the
// file could not be opened since it was probed): it will deliver nothing,
// not even its end. Its thread sets abort last, after the decoder.
static bool matte_gave_up(const ff_demuxer *matte)
{
	return matte->abort.load() && !matte->video_decoder;
}

// Pairs the back picture with the matte picture of its number, waiting for
// the matte playback to deliver it. False when the playback was retired
// meanwhile. Called with the runs mutex.
static bool pair_matte(clip_player *player, std::unique_lock<std::mutex> &lock)
{
	if (!player->matte_demuxer)
		return true;
	auto delivered = [player] {
		return player->retired || player->matte_ended || !player->matte_queue.empty();
	};
	while (!delivered()) {
		if (matte_gave_up(player->matte_demuxer.get())) {
			warn_unplayable_matte(player->matte_path);
			player->matte_ended = true;
			break;
		}
		player->owner->runs.matte_delivered.wait_for(lock, matte_poll, delivered);
	}
	if (player->retired)
		return false;
	if (!player->matte_queue.empty()) {
		player->last_matte = std::move(player->matte_queue.front());
		player->matte_queue.pop_front();
	}
	player->back.matte = player->last_matte;
	return true;
}

// The clip's end: nothing follows the queued pictures.
static bool clip_ended(clip_player *player)
{
	runs_exchange &runs = player->owner->runs;
	{
		std::lock_guard lock(runs.mutex);
		player->ended = true;
	}
	runs.first_pictures.notify_all();
	return true;
}

static bool clip_frame_callback(ff_frame *frame, void *opaque)
{
	auto *player = static_cast<clip_player *>(opaque);
	runs_exchange &runs = player->owner->runs;
	if (!frame)
		return clip_ended(player);

	reuse_spare(player);
	{
		// A retired playback converts nothing more.
		std::lock_guard lock(runs.mutex);
		if (player->retired)
			return false;
	}
	const AVFrame *picture = frame->frame;
	if (!picture ||
	    !take_picture(&player->converter, player->cpu_conversion, picture, &player->back))
		return false;
	player->back.number = ++player->pictures;

	bool first_staged = false;
	{
		std::unique_lock lock(runs.mutex);
		if (!pair_matte(player, lock) || !queue_picture(player, lock))
			return false;
		first_staged = player->standby && player->pictures == player->ready_count;
	}
	// Pairing made room in the matte's queue; the settings worker may wait
	// for a new clip's first pictures.
	runs.room.notify_all();
	runs.first_pictures.notify_all();
	if (first_staged)
		announce_ready(player->owner);
	return true;
}

// Sets up a demuxer for the player: the options it plays with and the
// frame callback its pictures go to.
static demuxer_ptr make_demuxer(clip_player *player, bool hw_decode, bool frame_threads,
				bool start_held, int64_t lead_us, ff_callback_frame callback)
{
	demuxer_ptr demuxer(ff_demuxer_create());
	if (!demuxer)
		return nullptr;
	demuxer->options.is_hw_decoding = hw_decode;
	demuxer->options.is_looping = false;
	demuxer->options.frame_threads = frame_threads;
	demuxer->options.start_held = start_held;
	demuxer->options.lead_us = lead_us;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, callback, nullptr, nullptr, nullptr,
				 nullptr, player);
	return demuxer;
}

// The matte file's playback beside the clip's: never held and presenting
// each picture as soon as it is decoded (its pace is the clip's, through
// the pairing), without sound. Without a demuxer the clip has no matte.
static void open_matte_playback(clip_player *player, const clip_state &clip)
{
	player->matte_demuxer = make_demuxer(player, clip.hw_decode, clip.matte_whole, false,
					     matte_lead_us, matte_frame_callback);
	if (!player->matte_demuxer) {
		player->matte_ended = true;
		return;
	}
	player->matte_path = clip.matte.path;
	clip_sound_attach(nullptr, player->matte_demuxer.get());
}

clip_player_ptr open_clip_player(quorvel_transition *tr, const clip_state &clip, bool standby)
{
	clip_player_ptr player(new (std::nothrow) clip_player{});
	if (!player)
		return nullptr;
	player->demuxer = make_demuxer(player.get(), clip.hw_decode, clip.whole, standby,
				       presentation_lead_us, clip_frame_callback);
	if (!player->demuxer)
		return nullptr;
	player->owner = tr;
	player->path = clip.path;
	player->ready_count = pictures_held_ahead(clip);
	player->capacity = picture_queue_capacity(clip.rate);
	player->standby = standby;
	player->cpu_conversion = clip.cpu_conversion;
	player->sound = clip_sound_create(&tr->sound, clip.sound, clip.duration_ms, clip.path);
	clip_sound_attach(player->sound.get(), player->demuxer.get());
	if (clip.matte.layout == matte_layout::file)
		open_matte_playback(player.get(), clip);
	return player;
}

bool run_clip_player(clip_player *player)
{
	if (player->matte_demuxer &&
	    !ff_demuxer_open(player->matte_demuxer.get(), player->matte_path.c_str(), nullptr)) {
		warn_unplayable_matte(player->matte_path);
		std::lock_guard lock(player->owner->runs.mutex);
		player->matte_ended = true;
	}
	if (ff_demuxer_open(player->demuxer.get(), player->path.c_str(), nullptr))
		return true;
	quorvel_log(LOG_WARNING, "Couldn't start quorvel video playback: %s (no playback thread)",
		    player->path.c_str());
	return false;
}
