// The settings mailbox and its worker (see settings-mailbox.h).

#include "settings-mailbox.h"

#include "clip-runs.h"
#include "quorvel-settings.h"
#include "quorvel-transition.h"
#include "settings-keys.h"

#include "ff-thread.h"

#include <utility>

static sheet_count count_for_sheet(const std::string &path, const std::atomic<bool> *abandon)
{
	clip_probe probe = probe_clip(path.c_str(), abandon);
	return sheet_count{path, probe.count, probe.failure, std::move(probe.reason)};
}

// Counts the clip the sheet waits for, then has the host refresh the
// source's sheets. Called and returns with the mailbox locked.
static void count_wanted(quorvel_transition *tr, std::unique_lock<std::mutex> &lock)
{
	settings_mailbox &box = tr->mailbox;
	std::string path = std::move(*box.sheet_wanted);
	box.sheet_wanted.reset();
	box.sheet_counting = path;
	box.sheet_off = false;
	lock.unlock();
	sheet_count counted = count_for_sheet(path, &box.sheet_off);
	lock.lock();
	box.sheet_counting.reset();
	// A count given up on is dropped; a sheet that still wants it asks
	// again.
	if (box.stopping || counted.failure == probe_failure::abandoned)
		return;
	box.sheet_counted = std::move(counted);
	lock.unlock();
	// The host's one way in from another thread: it rebuilds open sheets
	// on its own thread, and the path callback finds the count then.
	obs_source_update_properties(tr->source);
	lock.lock();
}

// Whether the published clip is preloaded: its standby is made again from
// the store once its entries are filled (the standby made with the
// settings may have come from the file while they filled).
static bool is_preloaded(const clip_state &clip)
{
	return clip.store || clip.matte_store;
}

// Waits for the published clip's store entries to fill, then makes its
// standby again from them and announces it. A wait broken off leaves
// store_waiting set, to be taken up once the worker has nothing else to
// do. Called and returns with the mailbox locked.
static void await_stores(quorvel_transition *tr, std::unique_lock<std::mutex> &lock)
{
	settings_mailbox &box = tr->mailbox;
	box.store_stop = std::stop_source();
	std::stop_token stop = box.store_stop.get_token();
	store_ref entries[] = {box.clip.store, box.clip.matte_store};
	lock.unlock();
	for (const store_ref &entry : entries)
		if (entry)
			clip_store_wait(*entry, stop);
	if (stop.stop_requested()) {
		lock.lock();
		return;
	}
	// Filled or failed: the standby plays from the store where it can.
	prepare_clip_standby(tr, true);
	lock.lock();
	box.store_waiting = false;
	lock.unlock();
	announce_ready(tr);
	obs_source_update_properties(tr->source);
	lock.lock();
}

// Breaks off a wait for store entries; with the mailbox's mutex.
static void interrupt_store_wait(settings_mailbox &box)
{
	box.store_stop.request_stop();
}

static void prepare_posted(quorvel_transition *tr)
{
	settings_mailbox &box = tr->mailbox;
	std::unique_lock lock(box.mutex);
	for (;;) {
		box.settings_waiting.wait(lock, [&box] {
			return box.stopping || box.pending || box.sheet_wanted || box.store_waiting;
		});
		if (box.stopping)
			return;
		// Settings go first: their probe fills the cache the sheet's
		// count then reads. Store entries fill meanwhile.
		if (!box.pending) {
			if (box.sheet_wanted)
				count_wanted(tr, lock);
			else
				await_stores(tr, lock);
			continue;
		}
		{
			OBSDataAutoRelease settings(std::move(box.pending));
			box.preparing = true;
			lock.unlock();
			apply_settings(tr, settings);
		}
		lock.lock();
		box.preparing = false;
		box.store_waiting = is_preloaded(box.clip);
		// Announced once nothing marks the settings as being prepared,
		// and again by the tick once it has written back what they found
		// (whichever comes last makes them ready).
		lock.unlock();
		announce_ready(tr);
		lock.lock();
	}
}

bool start_settings_worker(quorvel_transition *tr)
{
	{
		// The first settings were applied before the worker.
		std::lock_guard lock(tr->mailbox.mutex);
		tr->mailbox.store_waiting = is_preloaded(tr->mailbox.clip);
	}
	return ff_thread_start(tr->mailbox.worker, "quorvel prepare", [tr] { prepare_posted(tr); });
}

void stop_settings_worker(quorvel_transition *tr)
{
	settings_mailbox &box = tr->mailbox;
	OBSDataAutoRelease dropped;
	{
		std::lock_guard lock(box.mutex);
		box.stopping = true;
		dropped = std::move(box.pending);
		interrupt_store_wait(box);
	}
	box.quit = true;
	box.sheet_off = true;
	box.settings_waiting.notify_all();
	call_off_first_pictures(tr);
	ff_thread_join(box.worker);
}

void post_settings(quorvel_transition *tr, obs_data_t *source_settings)
{
	settings_mailbox &box = tr->mailbox;
	// The worker reads a copy of its own: the host and the property sheet
	// go on reading and changing the source's settings meanwhile.
	OBSDataAutoRelease settings = obs_data_get_defaults(source_settings);
	obs_data_apply(settings, source_settings);
	if (!box.worker.joinable()) {
		// Without a worker (it could not start) they are applied here.
		apply_settings(tr, settings);
		write_back_settings(tr, source_settings);
		announce_ready(tr);
		return;
	}
	OBSDataAutoRelease replaced;
	{
		std::lock_guard lock(box.mutex);
		replaced = std::move(box.pending);
		box.pending = std::move(settings);
		interrupt_store_wait(box);
	}
	box.settings_waiting.notify_all();
	// The clip being prepared is no longer wanted.
	call_off_first_pictures(tr);
}

uint64_t next_settings_generation(quorvel_transition *tr)
{
	std::lock_guard lock(tr->mailbox.mutex);
	return tr->mailbox.generation + 1;
}

void publish_settings(quorvel_transition *tr, const clip_state &clip, uint64_t generation,
		      const settings_writeback &writeback, image_file_owner *placeholder)
{
	settings_mailbox &box = tr->mailbox;
	std::lock_guard lock(box.mutex);
	box.clip = clip;
	box.writeback = writeback;
	box.writeback_pending = true;
	box.generation = generation;
	box.placeholder.swap(*placeholder);
}

static void write_back_into(obs_data_t *settings, const settings_writeback &writeback)
{
	obs_data_set_int(settings, frame_count_key, writeback.frames);
	if (writeback.cut_frame >= 0)
		obs_data_set_int(settings, cut_frame_key, writeback.cut_frame);
}

bool write_back_settings(quorvel_transition *tr, obs_data_t *settings)
{
	settings_writeback writeback;
	{
		std::lock_guard lock(tr->mailbox.mutex);
		if (!tr->mailbox.writeback_pending)
			return false;
		tr->mailbox.writeback_pending = false;
		writeback = tr->mailbox.writeback;
	}
	if (settings) {
		write_back_into(settings, writeback);
	} else {
		OBSDataAutoRelease own = obs_source_get_settings(tr->source);
		write_back_into(own, writeback);
	}
	return true;
}

uint64_t published_generation(quorvel_transition *tr)
{
	std::lock_guard lock(tr->mailbox.mutex);
	return tr->mailbox.generation;
}

clip_state published_clip(quorvel_transition *tr, uint64_t *generation)
{
	std::lock_guard lock(tr->mailbox.mutex);
	*generation = tr->mailbox.generation;
	return tr->mailbox.clip;
}

bool settings_superseded(quorvel_transition *tr)
{
	std::lock_guard lock(tr->mailbox.mutex);
	return tr->mailbox.stopping || tr->mailbox.pending;
}

bool settings_settled(quorvel_transition *tr, uint64_t *generation, bool *loaded)
{
	std::lock_guard lock(tr->mailbox.mutex);
	const settings_mailbox &box = tr->mailbox;
	*generation = box.generation;
	*loaded = box.clip.loaded;
	return !box.preparing && !box.pending && !box.writeback_pending && !box.store_waiting &&
	       box.generation != 0;
}

store_ref published_store(quorvel_transition *tr)
{
	std::lock_guard lock(tr->mailbox.mutex);
	return tr->mailbox.clip.store;
}

void adopt_settings(quorvel_transition *tr)
{
	clip_state state;
	{
		std::lock_guard lock(tr->mailbox.mutex);
		if (tr->mailbox.generation == tr->generation)
			return;
		tr->generation = tr->mailbox.generation;
		state = tr->mailbox.clip;
		if (!state.loaded) {
			tr->clip_texture = nullptr;
			tr->placeholder.reset();
			tr->placeholder.swap(tr->mailbox.placeholder);
		}
	}
	// A playback of the old settings must not go on feeding the clip
	// layer; the new clip's standby stays for the next run.
	stop_clip_playback(tr, true);
	tr->clip_texture = nullptr;
	tr->last_t = 1.0f;
	tr->cut_frame = state.cut_frame;
	tr->frame_count = state.frame_count;
	tr->orientation = state.orientation;
	tr->matte = state.matte;
	tr->matte_orientation = state.matte_orientation;
	tr->clip_rate = state.rate;
	tr->schedule = state.schedule;
	tr->clip_loaded = state.loaded;
	if (!state.loaded) {
		tr->placeholder.upload();
		tr->clip_texture = tr->placeholder.texture();
	}
}

bool sheet_clip_count_known(quorvel_transition *tr, const char *path, sheet_count *out)
{
	std::lock_guard lock(tr->mailbox.mutex);
	const std::optional<sheet_count> &counted = tr->mailbox.sheet_counted;
	if (!counted || counted->path != path)
		return false;
	*out = *counted;
	return true;
}

bool sheet_clip_count(quorvel_transition *tr, const char *path, sheet_count *out)
{
	settings_mailbox &box = tr->mailbox;
	if (!box.worker.joinable()) {
		*out = count_for_sheet(path, nullptr);
		std::lock_guard lock(box.mutex);
		box.sheet_counted = *out;
		return true;
	}
	if (sheet_clip_count_known(tr, path, out))
		return true;
	{
		std::lock_guard lock(box.mutex);
		if (box.sheet_counting == path && !box.sheet_off) {
			box.sheet_wanted.reset(); // the count under way is the one wanted
			return false;
		}
		// Another clip's count is no longer wanted; a clip picked again
		// later is counted again (the probe's cache knows whether it
		// changed).
		if (box.sheet_counting)
			box.sheet_off = true;
		box.sheet_counted.reset();
		box.sheet_wanted = path;
		interrupt_store_wait(box);
	}
	box.settings_waiting.notify_all();
	return false;
}
