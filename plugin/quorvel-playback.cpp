// Clip playback: one engine demuxer per run, the conversion of each
// presented picture to BGRA on the playback's thread (picture-converter.h),
// and its upload on the render thread.

#include "quorvel-transition.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"

#include <new>
#include <system_error>
#include <utility>

struct clip_player {
	quorvel_transition *owner;
	ff_demuxer *demuxer;

	// Guarded by the owner's exchange mutex.
	uint64_t run;        // the run whose pictures this playback delivers
	bool standby;        // opened ahead of a run, held after its first picture
	bgra_picture staged; // a standby's first picture, converted
	bool has_staged;

	// Used only on the playback's refresh thread.
	picture_converter converter;
	uint64_t pictures; // pictures converted in this run
	bgra_picture back; // the buffer being converted into
};

static void free_clip_player(clip_player *player)
{
	// Joins the playback's threads; no callback runs afterwards.
	if (player->demuxer)
		ff_demuxer_free(player->demuxer);
	delete player;
}

static void announce_ready(quorvel_transition *tr)
{
	uint8_t stack[64];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	signal_handler_signal(obs_source_get_signal_handler(tr->source), "quorvel_ready", &data);
}

bool clip_standby_ready(quorvel_transition *tr)
{
	std::lock_guard lock(tr->exchange.mutex);
	return tr->exchange.standby && tr->exchange.standby->has_staged;
}

// A newer run has begun (or the transition stopped): this playback's
// pictures are shown nowhere.
static bool retired(clip_player *player)
{
	std::lock_guard lock(player->owner->exchange.mutex);
	return !player->standby && player->owner->exchange.run != player->run;
}

static bool clip_frame_callback(ff_frame *frame, void *opaque)
{
	auto *player = static_cast<clip_player *>(opaque);
	clip_exchange &exchange = player->owner->exchange;

	if (!frame) {
		std::lock_guard lock(exchange.mutex);
		if (exchange.run == player->run)
			exchange.ended = true;
		return true;
	}

	// A retired playback converts nothing more.
	if (retired(player))
		return false;
	const AVFrame *picture = frame->frame;
	if (!picture || !convert_picture(&player->converter, picture, &player->back))
		return false;
	player->back.number = ++player->pictures;

	bool staged = false;
	{
		std::lock_guard lock(exchange.mutex);
		if (player->standby) {
			// Kept until the run starts; the playback holds after it.
			std::swap(player->staged, player->back);
			player->has_staged = true;
			staged = exchange.standby == player;
		} else if (exchange.run != player->run) {
			return false; // a newer run has begun: this playback is retired
		} else {
			std::swap(exchange.ready, player->back);
			exchange.fresh = true;
		}
	}
	if (staged)
		announce_ready(player->owner);
	return true;
}

// A new playback of the record's clip; held after its first picture when
// it is a standby. None when the engine cannot make one.
static clip_player *open_clip_player(quorvel_transition *tr, bool standby)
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
	player->standby = standby;
	demuxer->options.is_hw_decoding = tr->hw_decode;
	demuxer->options.is_looping = false;
	demuxer->options.start_held = standby;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, clip_frame_callback, nullptr, nullptr,
				 nullptr, nullptr, player);
	return player;
}

// Runs the player's demuxer; a player whose thread cannot start delivers
// nothing and is retired like any other.
static bool run_clip_player(clip_player *player)
{
	return ff_demuxer_open(player->demuxer, player->owner->clip_path.c_str(), nullptr);
}

void prepare_clip_standby(quorvel_transition *tr, bool replace)
{
	if (!replace) {
		std::lock_guard lock(tr->exchange.mutex);
		if (tr->exchange.standby)
			return;
	}
	clip_player *player = open_clip_player(tr, true);
	if (!player)
		return;
	clip_player *old;
	{
		std::lock_guard lock(tr->exchange.mutex);
		old = tr->exchange.standby;
		tr->exchange.standby = player;
	}
	run_clip_player(player);
	if (old)
		clip_reaper_retire(&tr->reaper, old);
}

bool start_clip_playback(quorvel_transition *tr)
{
	clip_player *old;
	clip_player *player;
	{
		std::lock_guard lock(tr->exchange.mutex);
		clip_exchange &exchange = tr->exchange;
		exchange.run++;
		exchange.fresh = false;
		exchange.ended = false;
		old = exchange.current;
		player = exchange.standby;
		exchange.standby = nullptr;
		if (player) {
			// The standby becomes the run's playback, its first
			// picture the run's first.
			player->standby = false;
			player->run = exchange.run;
			if (player->has_staged) {
				std::swap(exchange.ready, player->staged);
				player->has_staged = false;
				exchange.fresh = true;
			}
		}
		exchange.current = player;
	}
	if (old)
		clip_reaper_retire(&tr->reaper, old);

	bool started = true;
	if (player) {
		ff_demuxer_release(player->demuxer);
	} else {
		// No standby (it could not be made): open the clip now.
		player = open_clip_player(tr, false);
		if (!player)
			return false;
		{
			std::lock_guard lock(tr->exchange.mutex);
			player->run = tr->exchange.run;
			tr->exchange.current = player;
		}
		started = run_clip_player(player);
	}

	// The next run gets its first picture ready meanwhile.
	prepare_clip_standby(tr, true);
	return started;
}

void stop_clip_playback(quorvel_transition *tr)
{
	clip_player *old;
	clip_player *standby;
	{
		std::lock_guard lock(tr->exchange.mutex);
		tr->exchange.run++;
		tr->exchange.fresh = false;
		tr->exchange.ended = false;
		old = tr->exchange.current;
		standby = tr->exchange.standby;
		tr->exchange.current = nullptr;
		tr->exchange.standby = nullptr;
	}
	if (old)
		clip_reaper_retire(&tr->reaper, old);
	if (standby)
		clip_reaper_retire(&tr->reaper, standby);
}

void wait_clip_playbacks(quorvel_transition *tr)
{
	clip_reaper_stop(&tr->reaper);
}

void upload_clip_picture(quorvel_transition *tr)
{
	bool take = false;
	bool ended = false;
	{
		std::lock_guard lock(tr->exchange.mutex);
		if (tr->exchange.fresh) {
			std::swap(tr->exchange.ready, tr->front);
			tr->exchange.fresh = false;
			take = true;
		} else {
			ended = tr->exchange.ended;
		}
	}

	if (ended)
		tr->clip_texture = nullptr;
	if (!take)
		return;

	const bgra_picture &picture = tr->front;
	uint32_t width = uint32_t(picture.width);
	uint32_t height = uint32_t(picture.height);
	gs_texture_t *texture = tr->frame_texture.get();
	if (!texture || gs_texture_get_width(texture) != width ||
	    gs_texture_get_height(texture) != height) {
		tr->frame_texture.reset();
		tr->frame_texture.reset(
		    gs_texture_create(width, height, GS_BGRA, 1, nullptr, GS_DYNAMIC));
		texture = tr->frame_texture.get();
	}
	if (texture)
		gs_texture_set_image(texture, picture.pixels.get(), uint32_t(picture.linesize),
				     false);
	tr->clip_texture = texture;
	// Counted whether or not the texture could be made.
	tr->frames_shown = picture.number;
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
