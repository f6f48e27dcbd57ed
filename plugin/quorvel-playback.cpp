// Clip playback: one engine demuxer per run, each presented picture kept as
// the decoder's planes (picture-planes.h) or converted to BGRA
// (picture-converter.h) on the playback's thread, its queue, and the upload
// of the picture due on the render thread. A separate matte file plays on a
// demuxer of its own beside the clip's, as fast as its short queue allows;
// each clip picture takes the matte picture of its number before it is
// queued, so the two are drawn together.

#include "quorvel-transition.h"

#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "ff-thread-name.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <system_error>
#include <utility>

struct clip_player {
	quorvel_transition *owner;
	ff_demuxer *demuxer;
	std::string path;    // the clip it plays
	clip_sound *sound;   // the clip's sound, none when it is not to be heard
	size_t ready_count;  // pictures a standby holds before it counts as ready
	size_t capacity;     // pictures its queue holds
	bool cpu_conversion; // every picture through the scaler

	// Guarded by the owner's exchange mutex.
	uint64_t run;                    // the run whose pictures this playback delivers
	bool standby;                    // opened ahead of a run, held after its first pictures
	bool retired;                    // delivers nothing more
	bool ended;                      // the clip has no picture after the queued ones
	std::deque<clip_picture> queue;  // ready and not drawn yet, in order
	std::vector<clip_picture> spare; // drawn from, their buffers to use again

	// Used only on the playback's refresh thread.
	picture_converter converter;
	uint64_t pictures; // pictures taken in this run
	clip_picture back; // the picture being taken

	// The separate matte file's playback (none for other layouts).
	ff_demuxer *matte_demuxer;
	std::string matte_path;
	picture_converter matte_converter; // its refresh thread only
	// Guarded by the owner's exchange mutex: matte pictures not paired yet,
	// whether the matte has none after them, and the one paired last (held
	// for the clip's later pictures once the matte has ended).
	std::deque<std::shared_ptr<const picture_data>> matte_queue;
	bool matte_ended;
	std::shared_ptr<const picture_data> last_matte;
};

// Buffers kept for reuse per playback; more would only hold memory.
static constexpr size_t spare_buffers = 2;
// A matte picture is presented this long before its time: at once, for
// any clip the transition can play.
static constexpr int64_t matte_lead_us = int64_t(24) * 3600 * 1000000;
// How often a clip picture waiting for its matte looks whether the matte's
// playback gave up.
static constexpr std::chrono::milliseconds matte_poll(10);

static void free_clip_player(clip_player *player)
{
	// Joins the playback's threads; no callback runs afterwards.
	if (player->demuxer)
		ff_demuxer_free(player->demuxer);
	// After the clip's: its frame callback may wait for a matte picture.
	if (player->matte_demuxer)
		ff_demuxer_free(player->matte_demuxer);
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

// How many of the clip's pictures start within a span of time (none when
// the clip states no rate).
static size_t pictures_within(int64_t span_us, AVRational rate)
{
	if (rate.num <= 0 || rate.den <= 0)
		return 0;
	return size_t(std::ceil(double(span_us) / 1e6 * rate.num / rate.den));
}

size_t picture_queue_capacity(AVRational rate)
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
	clip_exchange &exchange = player->owner->exchange;
	std::shared_ptr<picture_data> matte;
	if (frame && frame->frame) {
		matte = std::make_shared<picture_data>();
		if (!take_picture(&player->matte_converter, player->cpu_conversion, frame->frame,
				  matte.get()))
			matte.reset();
	}
	{
		std::unique_lock lock(exchange.mutex);
		if (!matte) {
			// Its end, or a picture that could not be taken (nothing
			// after it is paired then, so no picture pairs with a later
			// one's matte): the clip goes on with the matte picture it has.
			player->matte_ended = true;
		} else if (!player->matte_ended) {
			exchange.space.wait(lock, [player] {
				return player->retired ||
				       player->matte_queue.size() < player->capacity;
			});
			if (player->retired)
				return false;
			player->matte_queue.push_back(std::move(matte));
		}
	}
	exchange.space.notify_all();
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
// meanwhile. Called with the exchange's mutex.
static bool pair_matte(clip_player *player, std::unique_lock<std::mutex> &lock)
{
	if (!player->matte_demuxer)
		return true;
	auto delivered = [player] {
		return player->retired || player->matte_ended || !player->matte_queue.empty();
	};
	while (!delivered()) {
		if (matte_gave_up(player->matte_demuxer)) {
			warn_unplayable_matte(player->matte_path);
			player->matte_ended = true;
			break;
		}
		player->owner->exchange.space.wait_for(lock, matte_poll, delivered);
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
	if (!picture ||
	    !take_picture(&player->converter, player->cpu_conversion, picture, &player->back))
		return false;
	player->back.number = ++player->pictures;

	bool first_staged = false;
	{
		std::unique_lock lock(exchange.mutex);
		if (!pair_matte(player, lock) || !queue_picture(player, lock))
			return false;
		first_staged = player->standby && player->pictures == player->ready_count;
	}
	// Wakes the settings worker waiting for a new clip's first picture.
	exchange.space.notify_all();
	if (first_staged)
		announce_ready(player->owner);
	return true;
}

// The matte file's playback beside the clip's: never held and presenting
// each picture as soon as it is decoded (its pace is the clip's, through
// the pairing), without sound. Without a demuxer the clip has no matte.
static void open_matte_playback(clip_player *player, const clip_state &clip)
{
	ff_demuxer *matte = ff_demuxer_create();
	if (!matte) {
		player->matte_ended = true;
		return;
	}
	player->matte_demuxer = matte;
	player->matte_path = clip.matte.path;
	matte->options.is_hw_decoding = clip.hw_decode;
	matte->options.is_looping = false;
	matte->options.frame_threads = clip.matte_whole;
	matte->options.lead_us = matte_lead_us;
	ff_demuxer_set_callbacks(&matte->video_callbacks, matte_frame_callback, nullptr, nullptr,
				 nullptr, nullptr, player);
	clip_sound_attach(nullptr, matte);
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
	player->cpu_conversion = clip.cpu_conversion;
	demuxer->options.is_hw_decoding = clip.hw_decode;
	demuxer->options.is_looping = false;
	demuxer->options.frame_threads = clip.whole;
	demuxer->options.start_held = standby;
	demuxer->options.lead_us = presentation_lead_us;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, clip_frame_callback, nullptr, nullptr,
				 nullptr, nullptr, player);
	player->sound = clip_sound_create(&tr->sound, clip.sound, clip.duration_ms);
	clip_sound_attach(player->sound, demuxer);
	if (clip.matte.layout == matte_layout::file)
		open_matte_playback(player, clip);
	return player;
}

// Runs the player's demuxers; a player whose thread cannot start delivers
// nothing and is retired like any other. A matte that cannot start leaves
// the clip without one.
static bool run_clip_player(clip_player *player)
{
	if (player->matte_demuxer &&
	    !ff_demuxer_open(player->matte_demuxer, player->matte_path.c_str(), nullptr)) {
		std::lock_guard lock(player->owner->exchange.mutex);
		player->matte_ended = true;
	}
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

// Writes one texture of a picture, made again when its shape differs; adds
// the bytes written to *bytes. None when it could not be made.
static gs_texture_t *upload_texture(texture_ptr *slot, const plane_texture &shape,
				    const uint8_t *data, int linesize, size_t *bytes)
{
	gs_texture_t *texture = fitting_texture(slot, shape.width, shape.height, shape.format);
	if (!texture)
		return nullptr;
	gs_texture_set_image(texture, data, uint32_t(linesize), false);
	*bytes += shape.row_bytes * shape.height;
	return texture;
}

// Uploads the picture's textures, at most the given number of them (a
// matte needs only its first), into the slots. The first texture stands
// for the picture; none when one could not be made.
static gs_texture_t *upload_picture(texture_ptr *slots, int most, const picture_data &picture,
				    size_t *bytes)
{
	if (!picture.planar) {
		const bgra_picture &bgra = picture.bgra;
		plane_texture shape;
		shape.width = uint32_t(bgra.width);
		shape.height = uint32_t(bgra.height);
		shape.format = GS_BGRA;
		shape.row_bytes = size_t(bgra.width) * 4;
		return upload_texture(&slots[0], shape, bgra.pixels.get(), bgra.linesize, bytes);
	}
	const plane_picture &planes = picture.planes;
	const AVFrame *frame = planes.frame.get();
	for (int i = 0; i < std::min(most, planes.format.planes); i++) {
		plane_texture shape =
		    plane_texture_of(planes.format, frame->width, frame->height, i);
		if (!upload_texture(&slots[i], shape, frame->data[i], frame->linesize[i], bytes))
			return nullptr;
	}
	return slots[0].get();
}

// Uploads the front picture's matte when it differs from the one drawn from
// (a matte that has ended is held, not uploaded again), into the texture
// not drawn from last.
static void upload_front_matte(quorvel_transition *tr, size_t *bytes)
{
	const std::shared_ptr<const picture_data> &matte = tr->front.matte;
	if (!matte || matte == tr->matte_front)
		return;
	tr->matte_set ^= 1;
	tr->matte_front =
	    upload_picture(&tr->matte_textures[tr->matte_set], 1, *matte, bytes) ? matte : nullptr;
}

gs_texture_t *front_matte_texture(quorvel_transition *tr)
{
	if (!tr->front.matte || tr->front.matte != tr->matte_front)
		return nullptr;
	return tr->matte_textures[tr->matte_set].get();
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

	// Uploaded into the set not drawn from last, so a texture is never
	// written while the card may still be reading it.
	tr->upload_set ^= 1;
	tr->clip_texture =
	    upload_picture(tr->upload_textures[tr->upload_set], 4, tr->front, &result.bytes);
	upload_front_matte(tr, &result.bytes);
	// Counted whether or not the texture could be made.
	tr->frames_shown = tr->front.number;
	result.uploaded = true;
	return result;
}

void release_upload_textures(quorvel_transition *tr)
{
	tr->clip_texture = nullptr;
	for (texture_ptr *set : tr->upload_textures)
		for (int i = 0; i < 4; i++)
			set[i].reset();
	for (texture_ptr &matte : tr->matte_textures)
		matte.reset();
	tr->matte_front.reset();
	tr->front.matte.reset();
	// The picture drawn last gives the decoder its buffers back.
	drop_plane_picture(&tr->front.planes);
	tr->front.planar = false;
}

static void reaper_thread(clip_reaper *reaper)
{
	ff_name_thread("quorvel reaper");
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
