#pragma once

// How clip pictures travel from a playback to the render thread, and how
// playbacks are retired without the render thread ever waiting for one.
//
// A playback's frame callback keeps each picture as the decoder's planes (a
// new reference to its buffers) or, for a format the effect cannot convert,
// converts it to BGRA into a buffer of its own, and queues it in its
// playback's picture queue, a short distance ahead of the output (the
// engine presents pictures a lead before their time; the callback waits
// while the queue is full). Render picks the picture due at its output
// frame from the queue and uploads it.
// Nobody holds the exchange's mutex for more than a few moves, render
// never waits for a picture, and the frame callback never enters the
// graphics context, so stopping a playback can never deadlock against
// rendering.

#include "clip-orientation.h"
#include "graphics-owners.h"
#include "picture-converter.h"
#include "picture-planes.h"
#include "quorvel-matte-settings.h"
#include "quorvel-sound-settings.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <obs-data.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct clip_player;

// A clip's settings as they are applied, probed: what render and new
// playbacks use once they are published.
struct clip_state {
	bool loaded = false;
	std::string path;
	bool hw_decode = false;
	uint64_t cut_frame = 1;
	uint64_t frame_count = 1;
	int64_t duration_ms = 3000;
	AVRational rate = {0, 1};
	clip_orientation orientation;
	sound_settings sound;
	bool whole = false; // no damage met by the probe: frame threads are safe
	// Every picture through the scaler to BGRA, none as its planes (not on
	// the property sheet: for comparing the two paths and for drivers that
	// sample 16-bit textures badly).
	bool cpu_conversion = false;
	// The track matte. A matte file of its own is probed like the clip: how
	// its pictures stand and whether frame threads are safe for it.
	matte_settings matte;
	clip_orientation matte_orientation;
	bool matte_whole = false;
};

// A decoded picture ready for render: a reference to the decoder's planes,
// or the scaler's BGRA for a format that has no plane path.
struct picture_data {
	bool planar = false; // planes holds it, else bgra
	plane_picture planes;
	bgra_picture bgra;
};

// A clip picture of a run, with the picture of a separate matte file paired
// with it (the same number; the matte's last one once the matte has ended;
// none without such a matte). Mattes are shared: the render thread keeps the
// one it drew while the next pictures wait with theirs.
struct clip_picture : picture_data {
	uint64_t number = 0; // 1-based position in its run
	std::shared_ptr<const picture_data> matte;
};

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
constexpr int64_t picture_queue_span_us = 50000;
constexpr size_t picture_queue_least = 3;
constexpr size_t picture_queue_most = 8;
size_t picture_queue_capacity(AVRational rate);
// How far ahead of their time the engine presents pictures: enough to
// have the next pictures converted before their output frames come.
constexpr int64_t presentation_lead_us = 100000;

// What preparing settings found that belongs in the source's own settings
// (the picture count, a clamped or reset cut frame). It is written there on
// the thread the host applies settings on, never from the worker.
struct settings_writeback {
	int64_t frames = 1;
	int64_t cut_frame = -1; // -1: the cut frame stays as it is
};

struct clip_exchange {
	std::mutex mutex;
	// Signalled when a queue has room again and when a playback is retired.
	std::condition_variable space;
	uint64_t run = 0;               // guarded by mutex: the number of the current run
	clip_player *current = nullptr; // guarded by mutex: the playback of the run
	// guarded by mutex: a playback opened ahead of the next run, holding
	// its first pictures converted, so a run starts with a picture on screen
	clip_player *standby = nullptr;

	// Settings, guarded by mutex: the published clip and its number (render
	// takes it up when the number changes), settings waiting for the worker
	// (a reference), whether the worker is probing and preparing, and
	// whether the transition is going away.
	clip_state clip;
	uint64_t generation = 0;
	obs_data_t *pending = nullptr;
	bool preparing = false;
	// Found by the latest settings prepared and not yet written back.
	settings_writeback writeback;
	bool writeback_pending = false;
	bool stopping = false;
};

// Frees retired playbacks on a thread of its own (joining a playback's
// threads takes a moment that the render thread must not spend).
struct clip_reaper {
	std::mutex mutex;
	std::condition_variable cond;     // signalled on retire and on stop
	std::vector<clip_player *> queue; // guarded by mutex
	bool stopping = false;            // guarded by mutex
	std::thread thread;
};

bool clip_reaper_start(clip_reaper *reaper);
// Hands a playback over; it is freed soon on the reaper's thread (or right
// here when the reaper could not be started).
void clip_reaper_retire(clip_reaper *reaper, clip_player *player);
// Frees every playback handed over and ends the reaper's thread.
void clip_reaper_stop(clip_reaper *reaper);
