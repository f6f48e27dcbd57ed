#pragma once

// One playback of a clip: its engine demuxer (and a separate matte file's),
// the frame callbacks that keep each presented picture as the decoder's
// planes or convert it to BGRA, and the short queue of pictures waiting for
// render. The engine presents pictures a lead before their time; the frame
// callback waits while the queue is full. Render picks the picture due at
// its output frame from the queue and uploads it (clip-upload.h).
//
// Nobody holds the runs mutex (clip-runs.h) for more than a few moves,
// render never waits for a picture, and the frame callbacks never enter the
// graphics context, so stopping a playback can never deadlock against
// rendering.

#include "clip-picture.h"
#include "clip-sound.h"
#include "clip-state.h"
#include "ff-demuxer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct quorvel_transition;

struct demuxer_free {
	void operator()(ff_demuxer *demuxer) const { ff_demuxer_free(demuxer); }
};
using demuxer_ptr = std::unique_ptr<ff_demuxer, demuxer_free>;

struct clip_player {
	quorvel_transition *owner = nullptr;
	std::string path;            // the clip it plays
	size_t ready_count = 0;      // pictures a standby holds before it counts as ready
	size_t capacity = 0;         // pictures its queue holds
	bool cpu_conversion = false; // every picture through the scaler

	// Guarded by the owner's runs mutex.
	bool standby = false;            // opened ahead of a run, held after its first pictures
	bool retired = false;            // delivers nothing more
	bool ended = false;              // the clip has no picture after the queued ones
	std::deque<clip_picture> queue;  // ready and not drawn yet, in order
	std::vector<clip_picture> spare; // drawn from, their buffers to use again

	// Used only on the playback's refresh thread.
	picture_converter converter;
	uint64_t pictures = 0; // pictures taken in this run
	clip_picture back;     // the picture being taken

	// The separate matte file (none for other layouts).
	std::string matte_path;
	picture_converter matte_converter; // its refresh thread only
	// Guarded by the owner's runs mutex: matte pictures not paired yet,
	// whether the matte has none after them, and the one paired last (held
	// for the clip's later pictures once the matte has ended).
	std::deque<std::shared_ptr<const picture_data>> matte_queue;
	bool matte_ended = false;
	std::shared_ptr<const picture_data> last_matte;

	// Freed last member first: the clip's demuxer joins its threads (no
	// callback runs afterwards), then the matte's (the clip's frame
	// callback may wait for a matte picture), then the sound they fed.
	clip_sound_ptr sound; // none when the clip is not to be heard
	demuxer_ptr matte_demuxer;
	demuxer_ptr demuxer;
};
using clip_player_ptr = std::unique_ptr<clip_player>;

// A new playback of a clip, not started; held after its first pictures
// when it is a standby. None when the engine cannot make one.
clip_player_ptr open_clip_player(quorvel_transition *tr, const clip_state &clip, bool standby);
// Starts the player's demuxers; false (logged) when the clip's cannot
// start: it then delivers nothing and is retired like any other. A matte
// that cannot start leaves the clip without one.
bool run_clip_player(clip_player *player);
// Whether a standby holds its first pictures or has ended; with the runs
// mutex.
bool player_ready(const clip_player *player);
// Takes the newest queued picture that is not after the due one into
// *front; false when there is none. Earlier pictures that were never drawn
// are passed over. With the runs mutex.
bool take_due_picture(clip_player *player, uint64_t due, clip_picture *front);
