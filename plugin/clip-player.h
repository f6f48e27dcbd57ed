#pragma once

// One playback of a clip as render sees it: the short queue of pictures
// waiting to be drawn, and the feed that fills it (clip-live.h: the clip
// decoded live by the engine). Render picks the picture due at its output
// frame from the queue and uploads it (clip-upload.h).
//
// A standby holds the next run's first pictures (and the sound that goes
// with them) and nothing else: its feed goes once they are in, so an idle
// transition keeps no decoder and no thread. A run shows the held pictures
// at once while a new feed decodes the clip from its start, passes over
// what is held and fills the queue from the next picture on. When the
// run's feed has delivered the clip's last picture it goes too.
//
// Nobody holds the runs mutex (clip-runs.h) for more than a few moves,
// render never waits for a picture, and the feeds never enter the graphics
// context, so stopping a playback can never deadlock against rendering.

#include "clip-picture.h"
#include "clip-sound.h"
#include "clip-state.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct quorvel_transition;
struct clip_live;

// Frees a feed (joining its threads); the reaper's thread does that.
struct clip_live_deleter {
	void operator()(clip_live *live) const;
};
using clip_live_ptr = std::unique_ptr<clip_live, clip_live_deleter>;

struct clip_player {
	quorvel_transition *owner = nullptr;
	clip_state clip;             // what it plays, for the feeds it opens
	size_t first_count = 0;      // pictures a standby holds, at the most
	size_t first_bytes = 0;      // and the bytes after which it holds no more
	size_t capacity = 0;         // pictures a feed keeps queued ahead of render
	uint64_t first_sound_ns = 0; // the clip's sound a standby holds with them

	// Guarded by the owner's runs mutex.
	bool standby = false;            // holds the next run's first pictures
	bool retired = false;            // delivers nothing more
	bool ready = false;              // a standby's first pictures are in
	bool ended = false;              // the clip has no picture after the queued ones
	std::deque<clip_picture> queue;  // ready and not drawn yet, in order
	std::vector<clip_picture> spare; // drawn from, their buffers to use again
	// What a standby's feed took before it went, so that the run's feed
	// passes over it: decoded pictures (taken or not), the pictures taken
	// (the last one's number) and the audio frames handed to the sound.
	uint64_t held_decoded = 0;
	uint64_t held_pictures = 0;
	uint64_t held_sound_frames = 0;
	clip_live_ptr live; // the feed filling the queue; none once it has gone

	// The clip's sound of this playback, shared with its feeds (none when
	// the clip is not to be heard).
	std::shared_ptr<clip_sound> sound;

	// Its feed first: its threads are joined before the queue they fill
	// goes (a player freed without being retired, as in tests).
	~clip_player() { live.reset(); }
};
using clip_player_ptr = std::unique_ptr<clip_player>;

// A new playback of a clip with its feed, not started: a standby takes the
// clip's first pictures and holds them. None when the engine cannot make
// one.
clip_player_ptr open_clip_player(quorvel_transition *tr, const clip_state &clip, bool standby);
// Starts the player's feed; false (logged) when the clip cannot start: it
// then delivers nothing and is retired like any other.
bool run_clip_player(clip_player *player);
// A standby turns into a run's playback: its held pictures are the run's
// first, and a new feed (started here) brings the rest. Without a feed it
// ends after them. Render thread, without the runs mutex.
void continue_clip_player(clip_player *player);
// The next run's standby made from the first pictures of a standby just
// taken as a run's playback, so that nothing is decoded for them again:
// the pictures the run is about to show, held a second time. Only for a
// standby whose feed has gone with its first pictures in, as planes, and
// that holds no sound (its source is the run's); none otherwise, or
// without memory.
// Render thread, without the runs mutex, before continue_clip_player.
clip_player_ptr copy_clip_standby(const clip_player *taken);
// Whether a standby holds its first pictures or has ended; with the runs
// mutex.
bool player_ready(const clip_player *player);
// Takes the newest queued picture that is not after the due one into
// *front; false when there is none. Earlier pictures that were never drawn
// are passed over. With the runs mutex.
bool take_due_picture(clip_player *player, uint64_t due, clip_picture *front);

// For the feeds, with the runs mutex: a buffer drawn from before into
// *back, so the common path allocates nothing.
void reuse_spare(clip_player *player, clip_picture *back);
