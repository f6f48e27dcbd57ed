#pragma once

// The module's clip store: the decoded pictures and sound of clip files,
// each file kept in memory once and shared by every transition and matte
// that uses it. An entry is keyed by the file's path, size and modification
// time (a file rewritten on disk is a new entry), counted by its users (the
// shared pointers handed out) and freed when the last one lets go.
//
// An entry is filled on the store's own worker thread by the engine,
// decoding as fast as it can (not paced to the clip's rate). Each picture
// is kept in the planes the effect takes (a format without a plane path
// converted to BGRA first), every plane's rows compressed losslessly with
// LZ4; the clip's audio frames are kept as they are decoded. A playback
// decompresses the pictures ahead of the output on its own thread.
//
// The whole store holds at most clip_store_limit() bytes: an entry whose
// pictures would pass it is let go part-way and counts as failed (logged
// once), as does a clip that gives fewer pictures than it was probed with
// (damaged past what the probe met) or none; its users play the file live.
//
// Threads: any thread but the graphics thread may acquire and wait; the
// pictures and sound of a filled entry never change and are read from any
// thread without locks.

#include "ff-owners.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

struct AVFrame;
struct clip_store_entry;
using store_ref = std::shared_ptr<clip_store_entry>;

// What makes the decoded pictures of a file: its path, and its size and
// modification time when acquired (os-independent, from the file itself).
struct store_key {
	std::string path;
	uint64_t size = 0;
	int64_t mtime_ns = 0;
	bool operator==(const store_key &) const = default;
};

// The key of the file at path as it is on disk now; false when it cannot
// be read.
bool store_key_of(const std::string &path, store_key *key);

// What the probe knows of the clip, for the fill: how many pictures it has
// (fewer decoded marks the entry failed) and whether frame threads are safe.
struct store_fill_hints {
	uint64_t expected_pictures = 0; // 0: unknown, any number is whole
	bool whole = false;             // decode on frame threads
};

enum class store_status {
	filling, // on the worker, or waiting for it
	filled,  // every picture and the sound are in; they never change
	failed,  // too large, damaged or unreadable: play the file live
};

// The entry for the key: one already in the store (filling or filled), or a
// new one whose fill is queued on the worker. A failed entry is kept while
// it has users, so asking again does not decode the file again; once the
// last user let go, the next acquire tries afresh.
store_ref clip_store_acquire(const store_key &key, const store_fill_hints &hints);

store_status clip_store_status(const clip_store_entry &entry);

// Waits until the entry is no longer filling, or stop is requested; the
// status then.
store_status clip_store_wait(const clip_store_entry &entry, std::stop_token stop);

// The stored pictures (valid once filled): their number, and picture index
// (0-based, in presentation order) decompressed into frame. The frame's
// buffers are reused when they are writable and of the picture's format
// and size, else allocated anew; its properties (colour, range, size) are
// the decoded picture's. False (logged) when it cannot be.
size_t clip_store_picture_count(const clip_store_entry &entry);
bool clip_store_read_picture(const clip_store_entry &entry, size_t index, AVFrame *frame);

// Picture index as clip_store_read_picture gives it, for one of the
// clip's first pictures (those a standby holds before its run): each is
// decompressed once per entry and kept while the entry lives, and frame
// refers to those buffers (read-only). Every standby of the clip then holds
// the same buffers instead of copies of its own. Past the most kept
// (clip_store_shared_most), the picture is read as clip_store_read_picture
// reads it.
constexpr size_t clip_store_shared_most = 9;
bool clip_store_share_picture(const clip_store_entry &entry, size_t index, AVFrame *frame);

// The clip's audio frames as decoded, in order (empty without sound; valid
// once filled).
const std::vector<ff_frame_ptr> &clip_store_sound(const clip_store_entry &entry);

// Memory of an entry: what it holds (compressed pictures, sound, headers)
// and what the same pictures take raw (their planes' rows unpadded).
struct store_size {
	uint64_t compact = 0;
	uint64_t raw = 0;
};
store_size clip_store_size(const clip_store_entry &entry);

// The most the whole store may hold: a quarter of the machine's physical
// memory, or QUORVEL_STORE_LIMIT_MB when that is set (tests, small
// machines).
uint64_t clip_store_limit(void);

// Bytes the whole store holds now.
uint64_t clip_store_held(void);

// Fills the store's worker has begun since the process started (tests:
// asking again for a kept entry begins none).
uint64_t clip_store_fills(void);

// Breaks off every fill and joins the worker (module unload). Entries still
// held stay readable; acquiring afterwards starts the worker again.
void clip_store_shutdown(void);
