// Clip playback: one engine demuxer per run, the conversion of each
// presented picture to BGRA on the playback's thread, and its upload on the
// render thread.

#include "quorvel-transition.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <new>
#include <system_error>
#include <utility>

// The largest picture the host can hold as a texture, per side.
static constexpr int max_texture_side = 16384;

struct clip_player {
	quorvel_transition *owner;
	ff_demuxer *demuxer;

	// Guarded by the owner's exchange mutex.
	uint64_t run;        // the run whose pictures this playback delivers
	bool standby;        // opened ahead of a run, held after its first picture
	clip_picture staged; // a standby's first picture, converted
	bool has_staged;

	// Conversion state, used only on the playback's refresh thread.
	SwsContext *sws_ctx;
	int sws_width;
	int sws_height;
	int sws_format;
	int sws_linesize;
	uint64_t pictures; // pictures converted in this run
	clip_picture back; // the buffer being converted into
};

static void free_conversion(clip_player *player)
{
	sws_freeContext(player->sws_ctx);
	player->sws_ctx = nullptr;
	player->sws_width = 0;
	player->sws_height = 0;
	player->sws_format = 0;
	player->sws_linesize = 0;
}

static void free_clip_player(clip_player *player)
{
	// Joins the playback's threads; no callback runs afterwards.
	if (player->demuxer)
		ff_demuxer_free(player->demuxer);
	free_conversion(player);
	delete player;
}

// The colour matrix a player would use for this picture: the one the clip
// states, else the usual guess (BT.709 for HD sizes, BT.601 below).
static int picture_colorspace(const AVFrame *picture)
{
	switch (picture->colorspace) {
	case AVCOL_SPC_BT709:
		return SWS_CS_ITU709;
	case AVCOL_SPC_FCC:
		return SWS_CS_FCC;
	case AVCOL_SPC_SMPTE240M:
		return SWS_CS_SMPTE240M;
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
		return SWS_CS_BT2020;
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
		return SWS_CS_ITU601;
	default:
		return picture->width >= 1280 || picture->height > 576 ? SWS_CS_ITU709
								       : SWS_CS_ITU601;
	}
}

static bool picture_full_range(const AVFrame *picture)
{
	if (picture->color_range != AVCOL_RANGE_UNSPECIFIED)
		return picture->color_range == AVCOL_RANGE_JPEG;
	switch (picture->format) {
	case AV_PIX_FMT_YUVJ420P:
	case AV_PIX_FMT_YUVJ422P:
	case AV_PIX_FMT_YUVJ444P:
	case AV_PIX_FMT_YUVJ440P:
	case AV_PIX_FMT_YUVJ411P:
		return true;
	default:
		return false;
	}
}

static void set_colour_details(SwsContext *ctx, const AVFrame *picture)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
	if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB))
		return;
	const int *source = sws_getCoefficients(picture_colorspace(picture));
	const int *target = sws_getCoefficients(SWS_CS_DEFAULT);
	sws_setColorspaceDetails(ctx, source, picture_full_range(picture) ? 1 : 0, target, 1, 0,
				 1 << 16, 1 << 16);
}

static bool fail_conversion(clip_player *player)
{
	free_conversion(player);
	player->back.pixels.clear();
	player->back.pixels.shrink_to_fit();
	return false;
}

static bool prepare_sws_context(clip_player *player, const AVFrame *picture)
{
	int width = picture->width;
	int height = picture->height;
	int format = picture->format;

	if (player->sws_ctx && width == player->sws_width && height == player->sws_height &&
	    format == player->sws_format)
		return true;

	free_conversion(player);

	if (width <= 0 || height <= 0) {
		blog(LOG_ERROR,
		     "unable to create a sws context that has a width(%d) or height(%d) of zero.",
		     width, height);
		return fail_conversion(player);
	}

	// Bigger than any texture the host can make: refuse it here rather
	// than let the upload fail (or take the host down) later.
	SwsContext *ctx = nullptr;
	if (width <= max_texture_side && height <= max_texture_side)
		ctx = sws_getContext(width, height, AVPixelFormat(format), width, height,
				     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
	if (!ctx) {
		blog(LOG_ERROR,
		     "unable to create sws context with src{w:%d,h:%d,f:%d}->dst{w:%d,h:%d,f:%d}",
		     width, height, format, width, height, int(AV_PIX_FMT_BGRA));
		return fail_conversion(player);
	}
	set_colour_details(ctx, picture);
	player->sws_ctx = ctx;
	player->sws_width = width;
	player->sws_height = height;
	player->sws_format = format;
	player->sws_linesize = width * 4;
	return true;
}

// The converted picture's buffer; buffers change hands with the render
// thread, so each picture makes sure its buffer has the right size.
static bool prepare_back_buffer(clip_player *player)
{
	size_t size = size_t(player->sws_width) * size_t(player->sws_height) * 4;
	if (player->back.pixels.size() == size)
		return true;
	try {
		player->back.pixels.resize(size);
	} catch (const std::bad_alloc &) {
		blog(LOG_ERROR, "unable to allocate sws pixel data with size %lld",
		     static_cast<long long>(size));
		return fail_conversion(player);
	}
	return true;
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

	const AVFrame *picture = frame->frame;
	if (!picture || !prepare_sws_context(player, picture) || !prepare_back_buffer(player))
		return false;

	uint8_t *planes[4] = {player->back.pixels.data(), nullptr, nullptr, nullptr};
	int linesizes[4] = {player->sws_linesize, 0, 0, 0};
	sws_scale(player->sws_ctx, picture->data, picture->linesize, 0, picture->height, planes,
		  linesizes);
	player->back.width = player->sws_width;
	player->back.height = player->sws_height;
	player->back.number = ++player->pictures;

	std::lock_guard lock(exchange.mutex);
	if (player->standby) {
		// Kept until the run starts; the playback holds after it.
		std::swap(player->staged, player->back);
		player->has_staged = true;
		return true;
	}
	if (exchange.run != player->run)
		return false; // a newer run has begun: this playback is retired
	std::swap(exchange.ready, player->back);
	exchange.fresh = true;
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

	const clip_picture &picture = tr->front;
	uint32_t width = uint32_t(picture.width);
	uint32_t height = uint32_t(picture.height);
	if (!tr->frame_texture || gs_texture_get_width(tr->frame_texture) != width ||
	    gs_texture_get_height(tr->frame_texture) != height) {
		gs_texture_destroy(tr->frame_texture);
		tr->frame_texture =
		    gs_texture_create(width, height, GS_BGRA, 1, nullptr, GS_DYNAMIC);
	}
	if (tr->frame_texture)
		gs_texture_set_image(tr->frame_texture, picture.pixels.data(), width * 4, false);
	tr->clip_texture = tr->frame_texture;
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
