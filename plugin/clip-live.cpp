// A clip decoded live into a player's queue (see clip-live.h). A separate
// matte file plays on a demuxer of its own beside the clip's, as fast as its
// short queue allows; each clip picture takes the matte picture of its
// number before it is queued, so the two are drawn together.

#include "clip-live.h"

#include "clip-reaper.h"
#include "clip-runs.h"
#include "quorvel-log.h"
#include "quorvel-transition.h"

#include "ff-frame-queue.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <cstring>
#include <new>
#include <utility>

static clip_live_ptr detach_live(clip_live *live)
{
	clip_live_ptr own;
	if (!live->retired && live->player->live.get() == live)
		own = std::move(live->player->live);
	live->retired = true;
	return own;
}

clip_live_ptr detach_clip_live(clip_player *player)
{
	clip_live *live = player->live.get();
	return live ? detach_live(live) : nullptr;
}

void let_go_clip_live(quorvel_transition *tr, clip_live_ptr live)
{
	runs_exchange &runs = tr->runs;
	runs.room.notify_all();
	runs.matte_delivered.notify_all();
	runs.first_pictures.notify_all();
	if (live)
		clip_reaper_retire(&tr->reaper, std::move(live));
}

// A feed that goes by itself (from its own callback) detaches and is handed
// to the reaper at once, with the runs mutex: the transition's destroy
// joins the reaper, which joins the feed's threads once the callback has
// returned, so the callback may go on using its members and its owner.
// Handed over only after the mutex is let go, a destroy in between would
// find neither the feed in its player nor in the reaper and free the owner
// under the running callback.
static void retire_self(clip_live *live)
{
	if (clip_live_ptr own = detach_live(live))
		clip_reaper_retire(&live->owner->reaper, std::move(own));
}

// Wakes whatever waits on the feed once it has gone (without the mutex).
static void wake_after(clip_live *live, bool gone)
{
	if (gone)
		let_go_clip_live(live->owner, nullptr);
}

// Whether a standby's feed has all it takes: its first pictures, and the
// sound that goes with them when the clip is heard. With the runs mutex.
static bool first_done(const clip_live *live)
{
	return live->first_only && !live->stays && live->pictures_done &&
	       (!live->sound || !live->has_sound || live->sound_done);
}

// A standby's feed that has all it takes goes; whether it went. With the
// runs mutex.
static bool take_if_done(clip_live *live)
{
	if (!first_done(live))
		return false;
	retire_self(live);
	return true;
}

static size_t picture_bytes(const picture_data &picture)
{
	if (!picture.planar)
		return size_t(picture.bgra.capacity);
	size_t bytes = 0;
	const AVFrame *frame = picture.planes.frame.get();
	for (int i = 0; frame && i < AV_NUM_DATA_POINTERS && frame->buf[i]; i++)
		bytes += frame->buf[i]->size;
	return bytes;
}

// Waits with the runs mutex until the feed is retired or the queue has
// room; false when it was retired.
template <class Queue>
static bool wait_for_room(clip_live *live, const Queue &queue, std::unique_lock<std::mutex> &lock)
{
	live->owner->runs.room.wait(lock,
				    [&] { return live->retired || queue.size() < live->capacity; });
	return !live->retired;
}

// Queues the converted picture, waiting while the queue is full; a
// standby's feed records what it holds. False when the feed was retired
// meanwhile. Called with the runs mutex.
static bool queue_picture(clip_live *live, std::unique_lock<std::mutex> &lock)
{
	clip_player *player = live->player;
	if (!live->first_only && !wait_for_room(live, player->queue, lock))
		return false;
	if (live->retired)
		return false;
	if (live->first_only) {
		live->held_bytes += picture_bytes(live->back);
		player->held_decoded = live->decoded;
		player->held_pictures = live->pictures;
	}
	player->queue.push_back(std::move(live->back));
	live->back = clip_picture{};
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
	auto *live = static_cast<clip_live *>(opaque);
	runs_exchange &runs = live->owner->runs;
	std::shared_ptr<picture_data> matte;
	if (frame && frame->frame) {
		matte = std::make_shared<picture_data>();
		if (!take_picture(&live->matte_converter, live->cpu_conversion, frame->frame,
				  matte.get()))
			matte.reset();
	}
	// Read before the picture moves into the queue: false stops the
	// matte's stream, which only a picture that could not be taken ends.
	bool taken = matte != nullptr;
	{
		std::unique_lock lock(runs.mutex);
		if (!matte) {
			// Its end, or a picture that could not be taken (nothing
			// after it is paired then, so no picture pairs with a later
			// one's matte): the clip goes on with the matte picture it has.
			live->matte_ended = true;
		} else if (!live->matte_ended) {
			if (!wait_for_room(live, live->matte_queue, lock))
				return false;
			live->matte_queue.push_back(std::move(matte));
		}
	}
	runs.matte_delivered.notify_all();
	return !frame || taken;
}

// The matte's playback ended by itself. Without an end call of its picture
// stream before, it never started a decoder (the file could not be opened
// since it was probed): the clip goes on without matte pictures.
static void matte_playback_ended(void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	runs_exchange &runs = live->owner->runs;
	bool gave_up;
	{
		std::lock_guard lock(runs.mutex);
		gave_up = !live->matte_ended;
		live->matte_ended = true;
	}
	runs.matte_delivered.notify_all();
	if (gave_up)
		warn_unplayable_matte(live->matte_path);
}

// Takes the next matte picture as the one paired last, waiting for the
// matte playback to deliver it. False when the feed was retired meanwhile.
// Called with the runs mutex.
static bool next_matte(clip_live *live, std::unique_lock<std::mutex> &lock)
{
	if (!live->matte_demuxer)
		return true;
	auto delivered = [live] {
		return live->retired || live->matte_ended || !live->matte_queue.empty();
	};
	live->owner->runs.matte_delivered.wait(lock, delivered);
	if (live->retired)
		return false;
	if (!live->matte_queue.empty()) {
		live->last_matte = std::move(live->matte_queue.front());
		live->matte_queue.pop_front();
	}
	return true;
}

// The clip's end: nothing follows the queued pictures. A standby's feed
// that ends before its first pictures are in holds the whole clip.
static bool clip_ended(clip_live *live)
{
	runs_exchange &runs = live->owner->runs;
	bool gone = false;
	{
		std::lock_guard lock(runs.mutex);
		if (live->retired)
			return true;
		if (!live->first_only || !live->pictures_done) {
			live->player->ended = true;
			live->pictures_done = true;
		}
		gone = take_if_done(live);
	}
	wake_after(live, gone);
	return true;
}

// A picture the player holds already: its matte is taken all the same, so
// that the pictures after it pair with theirs.
static bool pass_over(clip_live *live)
{
	std::unique_lock lock(live->owner->runs.mutex);
	if (live->retired)
		return false;
	if (live->pictures < live->pass_pictures) {
		live->pictures++;
		if (!next_matte(live, lock))
			return false;
	}
	return true;
}

// A standby's feed past its first pictures drops what it decodes until the
// sound that goes with them is in (or, when it stays, waits for its run).
// A run's feed passes over what its player held. False when the picture is
// not to be taken.
static bool wanted(clip_live *live, bool *keep_going)
{
	*keep_going = true;
	if (live->decoded <= live->pass_decoded) {
		*keep_going = pass_over(live);
		return false;
	}
	std::unique_lock lock(live->owner->runs.mutex);
	if (live->stays && live->pictures_done)
		live->owner->runs.room.wait(lock,
					    [live] { return live->retired || !live->first_only; });
	if (live->retired) {
		*keep_going = false;
		return false;
	}
	if (live->first_only && live->pictures_done)
		return false;
	reuse_spare(live->player, &live->back);
	return true;
}

// A standby holds its pictures for long: in buffers of their own, no larger
// than their planes, instead of the decoder's (which have borders, and for
// a clip with alpha through libvpx a second decoder's whole picture behind
// the alpha plane), so that the decoder's buffers go with it. A picture
// that cannot be copied keeps the decoder's.
static void compact_planes(plane_picture *planes)
{
	const AVFrame *held = planes->frame.get();
	ff_frame_ptr copy(av_frame_alloc());
	if (!copy)
		return;
	copy->format = held->format;
	copy->width = held->width;
	copy->height = held->height;
	if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), held) < 0 ||
	    av_frame_copy_props(copy.get(), held) < 0)
		return;
	planes->frame = std::move(copy);
}

static bool takes_first(clip_live *live)
{
	std::lock_guard lock(live->owner->runs.mutex);
	return live->first_only;
}

static bool clip_frame_callback(ff_frame *frame, void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	runs_exchange &runs = live->owner->runs;
	if (!frame)
		return clip_ended(live);
	const AVFrame *picture = frame->frame;
	if (!picture)
		return true;
	live->decoded++;
	bool keep_going = true;
	// A picture that cannot be taken is skipped; the clip goes on.
	if (!wanted(live, &keep_going) ||
	    !take_picture(&live->converter, live->cpu_conversion, picture, &live->back))
		return keep_going;
	live->back.number = ++live->pictures;
	live->back.stored = live->replay;
	// A replayed picture is in buffers of the store's, no larger than
	// its planes (the first ones shared by every standby of the clip).
	if (live->back.planar && !live->replay && takes_first(live))
		compact_planes(&live->back.planes);

	bool now_ready = false;
	bool more = true;
	bool gone = false;
	{
		std::unique_lock lock(runs.mutex);
		if (!next_matte(live, lock))
			return false;
		live->back.matte = live->last_matte;
		if (!queue_picture(live, lock))
			return false;
		clip_player *player = live->player;
		if (live->first_only && (live->pictures >= player->first_count ||
					 live->held_bytes >= player->first_bytes)) {
			live->pictures_done = true;
			player->ready = true;
			now_ready = true;
			// Nothing after them is decoded for it, nor reaches its end,
			// once the sound that goes with them is in: until then the
			// pictures go on (and are dropped), so that the demuxer never
			// waits on a full picture queue while the sound still needs
			// its packets.
			more = live->stays || (live->sound && live->has_sound && !live->sound_done);
		}
		gone = take_if_done(live);
	}
	// Pairing made room in the matte's queue; the settings worker may wait
	// for a new clip's first pictures.
	runs.room.notify_all();
	runs.first_pictures.notify_all();
	if (now_ready)
		announce_ready(live->owner);
	wake_after(live, gone);
	return more;
}

// The clip's sound: each audio frame goes on to the sound, but for those
// its player's sound holds already (a run's feed) and those after the span
// a standby holds (a standby's feed).
static bool sound_frame_callback(ff_frame *frame, void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	if (frame && frame->frame) {
		const AVFrame *audio = frame->frame;
		bool gone = false;
		bool last = false;
		{
			std::lock_guard lock(live->owner->runs.mutex);
			if (live->retired || live->sound_done)
				return false;
			uint64_t seen = ++live->sound_frames;
			if (seen <= live->pass_sound_frames)
				return true;
			if (live->first_only && !live->stays) {
				live->player->held_sound_frames = seen;
				if (audio->sample_rate > 0)
					live->sound_ns += uint64_t(audio->nb_samples) *
							  1000000000ULL /
							  uint64_t(audio->sample_rate);
				live->sound_done = live->sound_ns >= live->player->first_sound_ns;
				last = live->sound_done;
				gone = take_if_done(live);
			}
		}
		// A standby's sound stops after its span, before its end.
		bool more = live->sound_frame(frame, live->sound_opaque) && !last;
		wake_after(live, gone);
		return more;
	}
	// The sound's end: a standby has all of it.
	bool gone = false;
	{
		std::lock_guard lock(live->owner->runs.mutex);
		if (live->retired)
			return true;
		live->sound_done = true;
		gone = take_if_done(live);
	}
	wake_after(live, gone);
	return live->sound_frame(frame, live->sound_opaque);
}

// The clip's sound stream gets a decoder: a standby waits for its first
// frames.
static bool sound_initialize(void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	std::lock_guard lock(live->owner->runs.mutex);
	live->has_sound = true;
	return true;
}

// A run's feed whose streams have all ended goes; its player keeps the
// pictures still queued.
static void playback_ended(void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	bool gone = false;
	{
		std::lock_guard lock(live->owner->runs.mutex);
		if (live->retired)
			return;
		if (!live->first_only) {
			live->player->ended = true;
			retire_self(live);
			gone = true;
		} else if (live->pictures_done) {
			// A standby's: it has all the sound there is.
			live->sound_done = true;
			gone = take_if_done(live);
		}
	}
	wake_after(live, gone);
}

// A replay's sound goes to the sound as the engine's would.
static bool replay_sound_frame(ff_frame *frame, void *opaque)
{
	if (!frame || !frame->frame)
		return true;
	return clip_sound_feed(static_cast<clip_sound *>(opaque), frame->frame);
}

// The reader's picture: numbered as stored, with its matte picture (taken
// like a matte playback's), then taken as a decoded one would be.
static bool replay_picture(void *opaque, const AVFrame *picture, uint64_t number,
			   const AVFrame *matte)
{
	auto *live = static_cast<clip_live *>(opaque);
	std::shared_ptr<picture_data> taken;
	if (matte) {
		taken = std::make_shared<picture_data>();
		if (!take_picture(&live->matte_converter, live->cpu_conversion, matte, taken.get()))
			taken.reset();
	}
	{
		std::lock_guard lock(live->owner->runs.mutex);
		if (taken)
			live->last_matte = std::move(taken);
	}
	live->decoded = number - 1;
	live->pictures = number - 1;
	ff_frame frame = {const_cast<AVFrame *>(picture), nullptr, 0.0};
	return clip_frame_callback(&frame, live);
}

static bool replay_sound(void *opaque, const AVFrame *audio)
{
	ff_frame frame = {const_cast<AVFrame *>(audio), nullptr, 0.0};
	return sound_frame_callback(audio ? &frame : nullptr, opaque);
}

// The reader has handed on the clip's last picture and all its sound.
static void replay_ended(void *opaque)
{
	auto *live = static_cast<clip_live *>(opaque);
	quorvel_transition *owner = live->owner;
	bool run = !live->first_only;
	clip_frame_callback(nullptr, opaque);
	playback_ended(opaque);
	// A run's replay gets the next run's standby ready once it has read
	// its last picture: on a machine short of cores the two never read at
	// once.
	if (run)
		prepare_clip_standby(owner, false);
}

// Whether the clip (and a separate matte file) can replay from the store.
bool clip_replays(const clip_state &clip)
{
	auto filled = [](const store_ref &entry) {
		return entry && clip_store_status(*entry) == store_status::filled;
	};
	return filled(clip.store) &&
	       (clip.matte.layout != matte_layout::file || filled(clip.matte_store));
}

// A replay takes no decoder: its sound, when heard, comes from the store.
// A standby's reader stays after its first pictures, asleep with the next
// one read, and goes on as the run's: the run's first pictures after those
// held are then there at once, without a thread or buffers to make.
static void set_up_replay(clip_live *live, const clip_state &clip)
{
	live->replay = true;
	live->stays = live->first_only;
	live->pass_decoded = 0; // the reader begins after what is held
	if (live->sound) {
		live->has_sound = !clip_store_sound(*clip.store).empty();
		live->sound_frame = replay_sound_frame;
		live->sound_opaque = live->sound.get();
	}
}

// With the runs mutex.
static bool run_replay(clip_live *live)
{
	const clip_state &clip = live->player->clip;
	store_reader_sink sink = {replay_picture, replay_sound, replay_ended, live};
	// The sound's frames the player holds are passed over by the sound
	// callback, as a live feed's are.
	uint64_t first = live->pass_pictures + 1;
	store_ref matte = clip.matte.layout == matte_layout::file ? clip.matte_store : nullptr;
	// A standby's pictures and the one its reader waits with are the
	// entry's shared ones: ten transitions of one clip hold them once.
	uint64_t shared_until = live->player->first_count + 1;
	live->reader = start_store_reader(clip.store, matte, first, shared_until, clip.rate,
					  live->sound != nullptr, sink);
	return live->reader != nullptr;
}

// Sets up a demuxer for the feed with the frame callback its pictures go
// to; the options it plays with are given when it opens.
static ff_demuxer_ptr make_demuxer(clip_live *live, ff_callback_frame callback)
{
	ff_demuxer_ptr demuxer(ff_demuxer_create());
	if (!demuxer)
		return nullptr;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, callback, nullptr, nullptr, nullptr,
				 nullptr, live);
	return demuxer;
}

// The clip's sound goes through the feed, which counts its frames.
static void attach_sound(clip_live *live)
{
	ff_demuxer *demuxer = live->demuxer.get();
	clip_sound_attach(live->sound.get(), demuxer);
	if (!live->sound)
		return;
	live->sound_frame = demuxer->audio_callbacks.frame;
	live->sound_opaque = demuxer->audio_callbacks.opaque;
	ff_demuxer_set_callbacks(&demuxer->audio_callbacks, sound_frame_callback, nullptr,
				 sound_initialize, nullptr, nullptr, live);
}

// The matte file's playback beside the clip's, without sound. Without a
// demuxer the clip has no matte.
static void open_matte_playback(clip_live *live, const clip_state &clip)
{
	live->matte_demuxer = make_demuxer(live, matte_frame_callback);
	if (!live->matte_demuxer) {
		live->matte_ended = true;
		return;
	}
	live->matte_path = clip.matte.path;
	live->matte_options.is_hw_decoding = clip.hw_decode;
	live->matte_options.frame_threads = clip.matte_whole;
	live->matte_options.unpaced = true;
	live->matte_options.ended = matte_playback_ended;
	live->matte_options.ended_opaque = live;
	clip_sound_attach(nullptr, live->matte_demuxer.get());
}

clip_live_ptr open_clip_live(clip_player *player, bool first_only)
{
	clip_live_ptr live(new (std::nothrow) clip_live{});
	if (!live)
		return nullptr;
	const clip_state &clip = player->clip;
	live->owner = player->owner;
	live->player = player;
	live->path = clip.path;
	live->capacity = player->capacity;
	live->cpu_conversion = clip.cpu_conversion;
	live->first_only = first_only;
	const char *protocol = avio_find_protocol_name(clip.path.c_str());
	live->stays = first_only && (!protocol || strcmp(protocol, "file") != 0);
	live->sound = player->sound;
	{
		std::lock_guard lock(player->owner->runs.mutex);
		live->pass_decoded = player->held_decoded;
		live->pass_pictures = player->held_pictures;
		live->pass_sound_frames = player->held_sound_frames;
	}
	if (clip_replays(clip)) {
		set_up_replay(live.get(), clip);
		return live;
	}
	live->demuxer = make_demuxer(live.get(), clip_frame_callback);
	if (!live->demuxer)
		return nullptr;
	// The queue paces the pictures: each is taken as soon as it is decoded
	// and there is room for it.
	live->options.is_hw_decoding = clip.hw_decode;
	live->options.frame_threads = clip.whole;
	live->options.unpaced = true;
	live->options.ended = playback_ended;
	live->options.ended_opaque = live.get();
	attach_sound(live.get());
	if (clip.matte.layout == matte_layout::file)
		open_matte_playback(live.get(), clip);
	return live;
}

bool run_clip_live(clip_live *live)
{
	// The threads start, and their handles are stored, with the runs
	// mutex: the feed's callbacks, and whoever retires the feed, take it
	// first, so a feed that ends at once (or a run retired meanwhile) is
	// never freed before it has started. It may be freed as soon as the
	// mutex is let go: what is logged after is copied first.
	std::unique_lock lock(live->owner->runs.mutex);
	if (live->replay)
		return run_replay(live);
	bool matte_started = !live->matte_demuxer ||
			     ff_demuxer_open(live->matte_demuxer.get(), live->matte_path.c_str(),
					     nullptr, live->matte_options);
	if (!matte_started)
		live->matte_ended = true;
	bool started =
	    ff_demuxer_open(live->demuxer.get(), live->path.c_str(), nullptr, live->options);
	std::string matte_path = matte_started ? std::string() : live->matte_path;
	std::string path = started ? std::string() : live->path;
	lock.unlock();
	if (!matte_started)
		warn_unplayable_matte(matte_path);
	if (!started)
		quorvel_log(LOG_WARNING,
			    "Couldn't start quorvel video playback: %s (no playback thread)",
			    path.c_str());
	return started;
}
