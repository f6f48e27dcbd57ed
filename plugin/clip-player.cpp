// One playback of a clip (see clip-player.h): its queue, how much a
// standby holds, and how a standby turns into a run.

#include "clip-player.h"

#include "clip-live.h"
#include "quorvel-transition.h"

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

// A standby holds the pictures of the clip's first 100 ms: the time a new
// feed, opened when the run starts, takes to open the clip and decode its
// way past them (20 to 65 ms for 1080p H.264 and VP9 with alpha on a busy
// machine), so the picture after them is queued before it is due. At most
// 8 pictures, and no more once 32 MiB are held: at 1080p 6 pictures of
// 4:2:0 at 60 fps (18.7 MB), 3 of 4:2:0 with alpha at 30 fps (15.6 MB), 3
// of ProRes 4444 (16.6 MB each, 49.8 MB), whose feed needs 100 to 180 ms
// for the fourth: the held count does not cover it, and 12 pictures
// (200 MB) would be too much to keep per idle transition.
static constexpr int64_t first_span_us = 100000;
static constexpr size_t first_most = 8;
static constexpr size_t first_bytes_most = size_t(32) << 20;
// The clip's sound a standby holds beyond its pictures' span: the run's
// feed delivers the rest well before it is heard.
static constexpr int64_t first_sound_beyond_us = 100000;

// Buffers kept for reuse per playback; more would only hold memory.
static constexpr size_t spare_buffers = 2;

void clip_live_deleter::operator()(clip_live *live) const
{
	delete live;
}

bool player_ready(const clip_player *player)
{
	return player->ready || player->ended;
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

// The pictures a standby holds: those of its first span, as many as the
// clip has, at least one.
static size_t first_pictures(const clip_state &clip)
{
	size_t count = std::min(pictures_within(first_span_us, clip.rate), first_most);
	return std::max<size_t>(1, std::min<size_t>(count, size_t(clip.frame_count)));
}

// The clip's sound that goes with a standby's pictures, and the time after
// them in which the run's feed is not heard yet.
static uint64_t first_sound(const clip_state &clip, size_t pictures)
{
	int64_t span_us = first_sound_beyond_us;
	if (clip.rate.num > 0 && clip.rate.den > 0)
		span_us += int64_t(1e6 * double(pictures) * clip.rate.den / clip.rate.num);
	return uint64_t(span_us) * 1000;
}

void reuse_spare(clip_player *player, clip_picture *back)
{
	if (!back->planes.frame && !back->bgra.pixels && !player->spare.empty()) {
		*back = std::move(player->spare.back());
		player->spare.pop_back();
	}
}

// Keeps a drawn picture's buffers for reuse while a feed may take them;
// the decoder's planes go back to the decoder at once.
static void keep_spare(clip_player *player, clip_picture &&picture)
{
	drop_plane_picture(&picture.planes);
	picture.matte.reset();
	if (player->live && player->spare.size() < spare_buffers)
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

clip_player_ptr open_clip_player(quorvel_transition *tr, const clip_state &clip, bool standby)
{
	clip_player_ptr player(new (std::nothrow) clip_player{});
	if (!player)
		return nullptr;
	player->owner = tr;
	player->clip = clip;
	player->first_count = first_pictures(clip);
	player->first_bytes = first_bytes_most;
	player->first_sound_ns = first_sound(clip, player->first_count);
	player->capacity = picture_queue_capacity(clip.rate);
	player->standby = standby;
	player->sound = clip_sound_create(&tr->sound, clip.sound, clip.duration_ms, clip.path);
	player->live = open_clip_live(player.get(), standby);
	if (!player->live)
		return nullptr;
	return player;
}

// A second hold of a standby's picture: its planes are shared, as nobody
// writes them once decoded (a store picture's likewise), and so is its
// matte. A picture converted to BGRA is not held again: once drawn its
// buffer is a spare the run's feed converts into, so it would have to be
// copied, megabytes on the render thread in the switch's first frame.
static bool copy_held_picture(const clip_picture &from, clip_picture *to)
{
	if (!from.planar)
		return false;
	to->number = from.number;
	to->stored = from.stored;
	to->matte = from.matte;
	to->planar = true;
	return share_plane_picture(from.planes, &to->planes);
}

// Whether the standby's first pictures can be held again: its feed has
// gone with them in, and it holds no sound. With the runs mutex.
static bool copyable(const clip_player *taken)
{
	return taken->standby && !taken->retired && !taken->live && player_ready(taken) &&
	       taken->held_sound_frames == 0;
}

// Memory of the copy at 1080p: planes are shared, so the copy adds none
// while the run shows the same pictures (within its first 100 ms), and
// then holds what the standby held while idle (3 pictures of 4:2:0 with
// alpha at 30 fps, 15.6 MB; 6 of 4:2:0 at 60 fps, 18.7 MB; 3 of ProRes
// 4444, 49.8 MB), and the run's own go once drawn. Instead of a second decoder
// beside the run's at the switch's start, whose buffers, threads and first
// pictures (about 25 MB for VP9 with alpha) come on top of the run's.
clip_player_ptr copy_clip_standby(const clip_player *taken)
{
	clip_player_ptr copy(new (std::nothrow) clip_player{});
	if (!copy)
		return nullptr;
	{
		std::lock_guard lock(taken->owner->runs.mutex);
		if (!copyable(taken))
			return nullptr;
		copy->ready = taken->ready;
		copy->ended = taken->ended;
		copy->held_decoded = taken->held_decoded;
		copy->held_pictures = taken->held_pictures;
	}
	copy->owner = taken->owner;
	copy->clip = taken->clip;
	copy->first_count = taken->first_count;
	copy->first_bytes = taken->first_bytes;
	copy->first_sound_ns = taken->first_sound_ns;
	copy->capacity = taken->capacity;
	copy->standby = true;
	// Without a feed, and before the run's starts (continue_clip_player),
	// nothing but this thread touches the taken standby's queue.
	try {
		for (const clip_picture &held : taken->queue) {
			copy->queue.emplace_back();
			if (!copy_held_picture(held, &copy->queue.back()))
				return nullptr;
		}
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
	// Its clip holds no sound in its first pictures' span: the run's feed
	// brings all of it.
	quorvel_transition *tr = taken->owner;
	copy->sound = clip_sound_create(&tr->sound, copy->clip.sound, copy->clip.duration_ms,
					copy->clip.path);
	return copy;
}

bool run_clip_player(clip_player *player)
{
	return player->live && run_clip_live(player->live.get());
}

// Lets a standby's feed that stays, or one still taking its first
// pictures, go on as the run's (true), or detaches one that has begun to
// drop what follows them into *old. With the runs mutex.
static bool goes_on(clip_player *player, clip_live_ptr *old)
{
	clip_live *live = player->live.get();
	if (live && (live->stays || (!live->pictures_done && !live->sound_done))) {
		live->first_only = false;
		return true;
	}
	*old = detach_clip_live(player);
	return false;
}

void continue_clip_player(clip_player *player)
{
	runs_exchange &runs = player->owner->runs;
	clip_live_ptr old;
	bool same_feed;
	{
		std::lock_guard lock(runs.mutex);
		player->standby = false;
		same_feed = goes_on(player, &old);
	}
	let_go_clip_live(player->owner, std::move(old));
	if (same_feed)
		return;
	clip_live_ptr live = open_clip_live(player, false);
	clip_live *started = live.get();
	{
		std::lock_guard lock(runs.mutex);
		// Without a feed the run ends after the pictures held.
		if (!live)
			player->ended = true;
		player->live = std::move(live);
	}
	if (started)
		run_clip_live(started);
}
