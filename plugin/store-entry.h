#pragma once

// The record behind a clip store entry (clip-store.h), shared by the
// store's registry, its worker and the fill.
//
// The pictures and the sound belong to the fill (its frame callbacks, then
// the worker once the demuxer is freed) until the status leaves filling;
// the worker publishes them with that change, under the mutex, and they
// never change afterwards. A reader that saw filled (clip_store_status,
// clip_store_wait, or the acquiring load in the lock-free readers) reads
// them without a lock.

#include "clip-store.h"
#include "store-picture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

struct clip_store_entry {
	store_key key;
	store_fill_hints hints;
	// Requested when the last user lets go: a fill in progress breaks off.
	std::stop_source abandoned;

	mutable std::mutex mutex;                                // guards status changes and waits
	mutable std::condition_variable_any changed;             // the status left filling
	std::atomic<store_status> status{store_status::filling}; // written with mutex

	std::vector<store_picture> pictures; // see above
	std::vector<ff_frame_ptr> sound;     // see above

	// The first pictures decompressed, once asked for, shared by every
	// standby of the clip (clip_store_share_picture); freed with the entry.
	mutable std::mutex shared_mutex;
	mutable std::vector<ff_frame_ptr> shared; // shared_mutex

	// What the entry holds (counted in the store's total) and what its
	// pictures take raw; written by the fill, read by anyone.
	std::atomic<uint64_t> compact{0};
	std::atomic<uint64_t> raw{0};

	~clip_store_entry();
};

// The store's total: takes bytes for an entry, false (nothing taken) when
// the total would pass clip_store_limit(); gives them back.
bool store_budget_take(uint64_t bytes);
void store_budget_give(uint64_t bytes);
