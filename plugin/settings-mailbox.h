#pragma once

// How settings travel from the host to the render thread without stalling
// it. The host hands settings over on its graphics thread; a worker probes
// and prepares them (the clip's standby with its first pictures converted)
// and publishes them; render takes the published clip up when its number
// changes. What preparing found for the source's own settings is written
// back on the thread the host applies settings on, never from the worker.
// The same worker counts the clip the property sheet picks, so that the
// sheet never waits for a probe.

#include "clip-probe.h"
#include "clip-state.h"
#include "graphics-owners.h"

#include <obs.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

struct quorvel_transition;

// What preparing settings found that belongs in the source's own settings
// (the picture count, a clamped or reset cut frame).
struct settings_writeback {
	int64_t frames = 1;
	int64_t cut_frame = -1; // -1: the cut frame stays as it is
};

// The count of a clip's pictures that the property sheet shows.
struct sheet_count {
	std::string path;
	int count = 0; // as clip_probe::count
	probe_failure failure = probe_failure::none;
	std::string reason;
};

struct settings_mailbox {
	// Guards every field here but the worker.
	std::mutex mutex;
	// Settings wait for the worker, or the transition is going away.
	std::condition_variable settings_waiting;

	clip_state clip;         // the published clip
	uint64_t generation = 0; // its number: render takes it up when it changes
	// The placeholder read for settings without a clip, its texture made
	// by render when it takes them up.
	image_file_owner placeholder;
	OBSDataAutoRelease pending; // settings waiting for the worker
	bool preparing = false;     // the worker probes and prepares settings
	// Found by the latest settings prepared and not yet written back.
	settings_writeback writeback;
	bool writeback_pending = false;
	bool stopping = false; // the transition is going away
	// The property sheet's count: the path it waits for, the one being
	// counted, and the latest count made.
	std::optional<std::string> sheet_wanted;
	std::optional<std::string> sheet_counting;
	std::optional<sheet_count> sheet_counted;
	// The published clip's store entries are still filling: once they are,
	// the worker makes its standby again from them. A wait for them is
	// broken off (store_stop) by newer settings, a sheet's count and the
	// transition going away, and taken up again after them.
	bool store_waiting = false;
	std::stop_source store_stop;

	// Read by the worker's probes while they run, without the mutex: the
	// transition is going away, or the sheet's count is no longer wanted.
	std::atomic<bool> quit{false};
	std::atomic<bool> sheet_off{false};

	// Probes and prepares the settings posted (started and joined by the
	// functions below).
	std::thread worker;
};

// Starts the worker; false when it cannot start (settings are then applied
// where they are posted).
bool start_settings_worker(quorvel_transition *tr);
// Ends the worker, dropping settings that still wait; a probe it runs gives
// up.
void stop_settings_worker(quorvel_transition *tr);
// Hands a copy of the source's settings to the worker (or, without one,
// applies them here and writes back into source_settings).
void post_settings(quorvel_transition *tr, obs_data_t *source_settings);
// The number the next published settings get. Only one thread publishes at
// a time (create, then the worker).
uint64_t next_settings_generation(quorvel_transition *tr);
// Makes prepared settings the published ones, under the given number, with
// the placeholder read for them (taken over).
void publish_settings(quorvel_transition *tr, const clip_state &clip, uint64_t generation,
		      const settings_writeback &writeback, image_file_owner *placeholder);
// Writes what the latest prepared settings found into the given settings
// (the source's own; none: fetched from the source only when there is
// something to write); false when there was nothing to write. Call on the
// thread the host applies settings on.
bool write_back_settings(quorvel_transition *tr, obs_data_t *settings);
// The published clip and its number.
clip_state published_clip(quorvel_transition *tr, uint64_t *generation);
// The published settings' number alone.
uint64_t published_generation(quorvel_transition *tr);
// Newer settings wait, or the transition is going away.
bool settings_superseded(quorvel_transition *tr);
// True when settings were published and nothing marks them as being
// prepared, written back or waiting for their store entries to fill; their number and whether they
// have a clip.
bool settings_settled(quorvel_transition *tr, uint64_t *generation, bool *loaded);
// The published clip's store entry (none without preload).
store_ref published_store(quorvel_transition *tr);
// Render thread: takes up newly published settings, starting over.
void adopt_settings(quorvel_transition *tr);
// Property sheet (the host's user-interface thread): the count of the clip
// at path when it is known. Otherwise asks the worker for it and gives
// false; the worker asks the host to refresh the source's open sheets
// (obs_source_update_properties) once it has counted. Without a worker it
// counts here.
bool sheet_clip_count(quorvel_transition *tr, const char *path, sheet_count *out);
// The latest count made for the sheet, when it is of path; asks for none.
bool sheet_clip_count_known(quorvel_transition *tr, const char *path, sheet_count *out);
