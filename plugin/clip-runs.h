#pragma once

// The runs of a transition: the playback of the current run, the standby
// holding the next one's first pictures, and how playbacks are retired so
// that starting a run never waits for one.
//
// Threads: runs start and stop on the graphics thread (render, activate and
// deactivate) and when the host destroys the source; the settings worker
// installs the standby of newly prepared settings.

#include "clip-player.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct quorvel_transition;

struct runs_exchange {
	// Guards every field here and each playback's queue fields.
	std::mutex mutex;
	// A queue (a playback's pictures or its matte's) has room again, or a
	// playback was retired.
	std::condition_variable room;
	// A matte picture was queued or the matte has none after it, or a
	// playback was retired.
	std::condition_variable matte_delivered;
	// A playback queued a picture or ended, or the waits for a standby's
	// first pictures were called off.
	std::condition_variable first_pictures;

	clip_player_ptr current; // the playback of the current run
	// The next run's first pictures, converted (no decoder once they are
	// in), so a run starts with a picture on screen; and the number of the
	// settings it was opened for.
	clip_player_ptr standby;
	uint64_t standby_generation = 0;
	uint64_t calls_off = 0; // times the waits for first pictures were called off
	bool closing = false;   // the transition goes away: no standby is kept
};

// Starts a run of the clip the render thread works with: the standby of its
// settings becomes the run's playback, or the clip is opened now without
// one. Render thread.
void start_clip_playback(quorvel_transition *tr);
// Stops the current playback (and the standby unless keep_standby: the
// transition goes away, and no standby is kept from then on) so that they
// deliver nothing more; never waits for playback threads. Safe inside the
// graphics context.
void stop_clip_playback(quorvel_transition *tr, bool keep_standby);
// Once the host's switch is over (it drew an output frame without it),
// lets go of the run's playback: a run cut short stops decoding, and an
// idle transition keeps only its standby (made now if a replay's end has
// not made it). Render thread, outside a switch's render.
void let_go_ended_run(quorvel_transition *tr);
// Opens the published clip ahead of the next run to hold its first
// pictures, so that the run starts with them on screen. Keeps a standby
// that is already there unless replace is set. Without the runs mutex.
void prepare_clip_standby(quorvel_transition *tr, bool replace);
// A standby for the given clip that nobody else knows of yet, started; none
// when the engine cannot make one.
clip_player_ptr open_clip_standby(quorvel_transition *tr, const clip_state &clip);
// Waits up to the limit until the player holds its first pictures or has
// ended; false when it did not. Newer settings and the transition going
// away call the wait off.
bool wait_clip_player_ready(quorvel_transition *tr, clip_player *player,
			    std::chrono::milliseconds limit);
// Calls off every wait for first pictures (newer settings wait, or the
// transition goes away). Call without the settings mailbox's mutex.
void call_off_first_pictures(quorvel_transition *tr);
// Makes the player (none: no standby) the standby of the settings numbered
// generation, retiring the one there; a player for older settings than the
// standby's is retired at once instead.
void install_clip_standby(quorvel_transition *tr, clip_player_ptr player, uint64_t generation);
// True when the standby of the published settings holds its first picture,
// converted (or they have no clip): the next run can start with it on
// screen. The "quorvel_ready" signal tells when it becomes so.
bool clip_standby_ready(quorvel_transition *tr);
