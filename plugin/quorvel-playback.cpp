// Clip playback: one engine demuxer per run, the copy of each presented
// picture's planes (picture-planes.h; or its conversion to BGRA,
// picture-converter.h) on the playback's thread, its queue, and the upload
// of the picture due on the render thread.

#include "quorvel-transition.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <system_error>
#include <utility>

struct clip_player {
	quorvel_transition *owner;
	ff_demuxer *demuxer;
	std::string path;   // the clip it plays
	clip_sound *sound;  // the clip's sound, none when it is not to be heard
	size_t ready_count; // pictures a standby holds before it counts as ready
	size_t capacity;    // pictures its queue holds

	// Guarded by the owner's exchange mutex.
	uint64_t run;                    // the run whose pictures this playback delivers
	bool standby;                    // opened ahead of a run, held after its first pictures
	bool retired;                    // delivers nothing more
	bool ended;                      // the clip has no picture after the queued ones
	std::deque<clip_picture> queue;  // copied and not drawn yet, in order
	std::vector<clip_picture> spare; // buffers drawn from, to copy into again

	// Used only on the playback's refresh thread.
	picture_converter converter;
	uint64_t pictures; // pictures converted in this run
	clip_picture back; // the buffer being copied into
};

// Buffers kept for reuse per playback; more would only hold memory.
static constexpr size_t spare_buffers = 2;

static void free_clip_player(clip_player *player)
{
	// Joins the playback's threads; no callback runs afterwards.
	if (player->demuxer)
		ff_demuxer_free(player->demuxer);
	clip_sound_free(player->sound);
	delete player;
}

void announce_ready(quorvel_transition *tr)
{
	uint8_t stack[64];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	signal_handler_signal(obs_source_get_signal_handler(tr->source), "quorvel_ready", &data);
}

static bool player_ready(const clip_player *player)
{
	return player->queue.size() >= player->ready_count || player->ended;
}

size_t picture_queue_capacity(AVRational rate)
{
	size_t count = picture_queue_least;
	if (rate.num > 0 && rate.den > 0) {
		double span = double(picture_queue_span_us) / 1e6 * rate.num / rate.den;
		count = std::max(count, size_t(std::ceil(span)));
	}
	return std::min(count, picture_queue_most);
}

// The pictures a held standby converts ahead: those within the lead of the
// first, as many as its queue takes and the clip has.
static size_t pictures_held_ahead(const clip_state &clip)
{
	// Pictures 2, 3, ... start strictly within the lead (the engine may
	// cue one more on its edge).
	size_t count = 1;
	if (clip.rate.num > 0 && clip.rate.den > 0) {
		double within = double(presentation_lead_us) / 1e6 * clip.rate.num / clip.rate.den;
		count += size_t(std::max(0.0, std::ceil(within) - 1.0));
	}
	count = std::min(count, picture_queue_capacity(clip.rate));
	return std::max<size_t>(1, std::min<size_t>(count, size_t(clip.frame_count)));
}

bool clip_standby_ready(quorvel_transition *tr)
{
	std::lock_guard lock(tr->exchange.mutex);
	const clip_exchange &exchange = tr->exchange;
	if (exchange.preparing || exchange.pending || exchange.writeback_pending ||
	    exchange.generation == 0)
		return false;
	if (!exchange.clip.loaded)
		return true;
	return exchange.standby && player_ready(exchange.standby);
}

// Takes a buffer drawn from before, so the common path allocates nothing.
static void reuse_spare(clip_player *player)
{
	std::lock_guard lock(player->owner->exchange.mutex);
	const clip_picture &back = player->back;
	if (!back.planes.plane[0].data && !back.bgra.pixels && !player->spare.empty()) {
		player->back = std::move(player->spare.back());
		player->spare.pop_back();
	}
}

static void keep_spare(clip_player *player, clip_picture &&picture)
{
	if (player->spare.size() < spare_buffers)
		player->spare.push_back(std::move(picture));
}

// Queues the converted picture, waiting while the queue is full. False when
// the playback was retired meanwhile. Called with the exchange's mutex.
static bool queue_picture(clip_player *player, std::unique_lock<std::mutex> &lock)
{
	clip_exchange &exchange = player->owner->exchange;
	exchange.space.wait(
	    lock, [player] { return player->retired || player->queue.size() < player->capacity; });
	if (player->retired)
		return false;
	player->queue.push_back(std::move(player->back));
	player->back = clip_picture{};
	return true;
}

// The largest picture the host can hold as a texture, per side; larger ones
// go to the scaler, which refuses them with its message.
static constexpr int max_plane_side = 16384;

// Copies the picture's planes into the back buffer, or converts it to BGRA
// when the effect has no conversion for its format.
static bool take_picture(clip_player *player, const AVFrame *picture)
{
	clip_picture &back = player->back;
	plane_format format = plane_format_of(picture->format);
	bool fits = picture->width > 0 && picture->height > 0 && picture->width <= max_plane_side &&
		    picture->height <= max_plane_side;
	back.planar = format.layout != plane_layout::none && fits;
	if (back.planar)
		return copy_picture_planes(picture, format, &back.planes);
	return convert_picture(&player->converter, picture, &back.bgra);
}

static bool clip_frame_callback(ff_frame *frame, void *opaque)
{
	auto *player = static_cast<clip_player *>(opaque);
	clip_exchange &exchange = player->owner->exchange;

	if (!frame) {
		{
			std::lock_guard lock(exchange.mutex);
			player->ended = true;
		}
		exchange.space.notify_all();
		return true;
	}

	reuse_spare(player);
	{
		// A retired playback converts nothing more.
		std::lock_guard lock(exchange.mutex);
		if (player->retired)
			return false;
	}
	const AVFrame *picture = frame->frame;
	if (!picture || !take_picture(player, picture))
		return false;
	player->back.number = ++player->pictures;

	bool first_staged = false;
	{
		std::unique_lock lock(exchange.mutex);
		if (!queue_picture(player, lock))
			return false;
		first_staged = player->standby && player->pictures == player->ready_count;
	}
	// Wakes the settings worker waiting for a new clip's first picture.
	exchange.space.notify_all();
	if (first_staged)
		announce_ready(player->owner);
	return true;
}

// A new playback of a clip; held after its first pictures when it is a
// standby. None when the engine cannot make one.
static clip_player *open_clip_player(quorvel_transition *tr, const clip_state &clip, bool standby)
{
	auto *player = new (std::nothrow) clip_player{};
	if (!player)
		return nullptr;
	ff_demuxer *demuxer = ff_demuxer_create();
	if (!demuxer) {
		delete player;
		return nullptr;
	}
	player->owner = tr;
	player->demuxer = demuxer;
	player->path = clip.path;
	player->ready_count = pictures_held_ahead(clip);
	player->capacity = picture_queue_capacity(clip.rate);
	player->standby = standby;
	demuxer->options.is_hw_decoding = clip.hw_decode;
	demuxer->options.is_looping = false;
	demuxer->options.frame_threads = clip.whole;
	demuxer->options.start_held = standby;
	demuxer->options.lead_us = presentation_lead_us;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, clip_frame_callback, nullptr, nullptr,
				 nullptr, nullptr, player);
	player->sound = clip_sound_create(&tr->sound, clip.sound, clip.duration_ms);
	clip_sound_attach(player->sound, demuxer);
	return player;
}

// Runs the player's demuxer; a player whose thread cannot start delivers
// nothing and is retired like any other.
static bool run_clip_player(clip_player *player)
{
	return ff_demuxer_open(player->demuxer, player->path.c_str(), nullptr);
}

// Marks the player as delivering nothing more (waking a frame callback that
// waits for room) and hands it to the reaper. Called without the mutex.
void retire_clip_player(quorvel_transition *tr, clip_player *player)
{
	if (!player)
		return;
	{
		std::lock_guard lock(tr->exchange.mutex);
		player->retired = true;
	}
	tr->exchange.space.notify_all();
	clip_sound_end(player->sound);
	clip_reaper_retire(&tr->reaper, player);
}

static clip_state published_clip(quorvel_transition *tr)
{
	std::lock_guard lock(tr->exchange.mutex);
	return tr->exchange.clip;
}

clip_player *open_clip_standby(quorvel_transition *tr, const clip_state &clip)
{
	clip_player *player = open_clip_player(tr, clip, true);
	if (player)
		run_clip_player(player);
	return player;
}

bool wait_clip_player_ready(quorvel_transition *tr, clip_player *player,
			    std::chrono::milliseconds limit)
{
	std::unique_lock lock(tr->exchange.mutex);
	clip_exchange &exchange = tr->exchange;
	return exchange.space.wait_for(
		   lock, limit,
		   [&] { return player_ready(player) || exchange.stopping || exchange.pending; }) &&
	       player_ready(player) && !exchange.stopping;
}

void install_clip_standby(quorvel_transition *tr, clip_player *player)
{
	clip_player *old;
	{
		std::lock_guard lock(tr->exchange.mutex);
		old = tr->exchange.standby;
		tr->exchange.standby = player;
	}
	retire_clip_player(tr, old);
}

void prepare_clip_standby(quorvel_transition *tr, bool replace)
{
	clip_state clip;
	{
		std::lock_guard lock(tr->exchange.mutex);
		if (!replace && tr->exchange.standby)
			return;
		clip = tr->exchange.clip;
	}
	if (clip.loaded)
		install_clip_standby(tr, open_clip_standby(tr, clip));
}

bool start_clip_playback(quorvel_transition *tr)
{
	clip_player *old;
	clip_player *player;
	{
		std::lock_guard lock(tr->exchange.mutex);
		clip_exchange &exchange = tr->exchange;
		exchange.run++;
		old = exchange.current;
		player = exchange.standby;
		exchange.standby = nullptr;
		if (player) {
			// The standby becomes the run's playback, its first
			// pictures the run's first.
			player->standby = false;
			player->run = exchange.run;
		}
		exchange.current = player;
	}
	retire_clip_player(tr, old);

	bool started = true;
	if (player) {
		ff_demuxer_release(player->demuxer);
	} else {
		// No standby (it could not be made): open the clip now.
		player = open_clip_player(tr, published_clip(tr), false);
		if (!player)
			return false;
		{
			std::lock_guard lock(tr->exchange.mutex);
			player->run = tr->exchange.run;
			tr->exchange.current = player;
		}
		started = run_clip_player(player);
	}

	clip_sound_begin(&tr->sound, player->sound, tr->run_start_ns);

	// The next run gets its first pictures ready meanwhile.
	prepare_clip_standby(tr, true);
	return started;
}

void stop_clip_playback(quorvel_transition *tr, bool keep_standby)
{
	clip_player *old;
	clip_player *standby = nullptr;
	{
		std::lock_guard lock(tr->exchange.mutex);
		tr->exchange.run++;
		old = tr->exchange.current;
		tr->exchange.current = nullptr;
		if (!keep_standby) {
			standby = tr->exchange.standby;
			tr->exchange.standby = nullptr;
		}
	}
	retire_clip_player(tr, old);
	retire_clip_player(tr, standby);
}

void wait_clip_playbacks(quorvel_transition *tr)
{
	clip_reaper_stop(&tr->reaper);
}

// Takes the newest queued picture that is not after the due one into the
// record's front buffer; true when one was taken. Earlier pictures that
// were never drawn are passed over.
static bool take_due_picture(quorvel_transition *tr, clip_player *player, uint64_t due)
{
	std::deque<clip_picture> &queue = player->queue;
	while (queue.size() >= 2 && queue[1].number <= due) {
		keep_spare(player, std::move(queue.front()));
		queue.pop_front();
	}
	if (queue.empty() || queue.front().number > due)
		return false;
	std::swap(tr->front, queue.front());
	keep_spare(player, std::move(queue.front()));
	queue.pop_front();
	return true;
}

// The texture in the slot, made again when its size or format differs.
static gs_texture_t *fitting_texture(texture_ptr *slot, uint32_t width, uint32_t height,
				     gs_color_format format)
{
	gs_texture_t *texture = slot->get();
	if (!texture || gs_texture_get_width(texture) != width ||
	    gs_texture_get_height(texture) != height ||
	    gs_texture_get_color_format(texture) != format) {
		slot->reset();
		slot->reset(gs_texture_create(width, height, format, 1, nullptr, GS_DYNAMIC));
		texture = slot->get();
	}
	return texture;
}

static gs_texture_t *upload_bgra(quorvel_transition *tr, const bgra_picture &picture)
{
	gs_texture_t *texture = fitting_texture(&tr->frame_texture, uint32_t(picture.width),
						uint32_t(picture.height), GS_BGRA);
	if (texture)
		gs_texture_set_image(texture, picture.pixels.get(), uint32_t(picture.linesize),
				     false);
	return texture;
}

static gs_color_format plane_texture_format(const plane_format &format, int plane)
{
	if (format.layout == plane_layout::nv12 && plane == 1)
		return GS_R8G8;
	return format.bits > 8 ? GS_R16 : GS_R8;
}

// Uploads each plane into its own texture of the set not drawn from last,
// so a texture is never written while the card may still be reading it.
// The luma texture stands for the picture; none when a texture could not
// be made.
static gs_texture_t *upload_planes(quorvel_transition *tr, const plane_picture &picture)
{
	tr->plane_set ^= 1;
	texture_ptr *set = tr->plane_textures[tr->plane_set];
	for (int i = 0; i < picture.format.planes; i++) {
		const picture_plane &plane = picture.plane[i];
		gs_texture_t *texture =
		    fitting_texture(&set[i], uint32_t(plane.width), uint32_t(plane.height),
				    plane_texture_format(picture.format, i));
		if (!texture)
			return nullptr;
		gs_texture_set_image(texture, plane.data.get(), uint32_t(plane.linesize), false);
	}
	return set[0].get();
}

clip_upload upload_clip_picture(quorvel_transition *tr, uint64_t due)
{
	clip_upload result;
	bool take = false;
	{
		std::lock_guard lock(tr->exchange.mutex);
		clip_player *player = tr->exchange.current;
		if (player) {
			take = take_due_picture(tr, player, due);
			result.ended = player->ended && player->queue.empty();
		}
	}
	if (take)
		tr->exchange.space.notify_all();
	if (!take)
		return result;

	const clip_picture &picture = tr->front;
	tr->clip_texture =
	    picture.planar ? upload_planes(tr, picture.planes) : upload_bgra(tr, picture.bgra);
	// Counted whether or not the texture could be made.
	tr->frames_shown = picture.number;
	result.uploaded = true;
	return result;
}

static void reaper_thread(clip_reaper *reaper)
{
	std::unique_lock lock(reaper->mutex);
	for (;;) {
		reaper->cond.wait(lock,
				  [reaper] { return reaper->stopping || !reaper->queue.empty(); });
		if (reaper->queue.empty())
			return; // stopping, and nothing left to free
		std::vector<clip_player *> batch;
		batch.swap(reaper->queue);
		lock.unlock();
		for (clip_player *player : batch)
			free_clip_player(player);
		lock.lock();
	}
}

bool clip_reaper_start(clip_reaper *reaper)
{
	try {
		reaper->thread = std::thread(reaper_thread, reaper);
	} catch (const std::system_error &) {
		return false;
	}
	return true;
}

void clip_reaper_retire(clip_reaper *reaper, clip_player *player)
{
	if (!reaper->thread.joinable()) {
		free_clip_player(player);
		return;
	}
	{
		std::lock_guard lock(reaper->mutex);
		reaper->queue.push_back(player);
	}
	reaper->cond.notify_one();
}

void clip_reaper_stop(clip_reaper *reaper)
{
	if (!reaper->thread.joinable())
		return;
	{
		std::lock_guard lock(reaper->mutex);
		reaper->stopping = true;
	}
	reaper->cond.notify_one();
	reaper->thread.join();
}
