// The runs of a transition (see clip-runs.h).

#include "clip-runs.h"

#include "clip-live.h"
#include "clip-reaper.h"
#include "quorvel-transition.h"
#include "settings-mailbox.h"

#include <utility>

// Marks the player as delivering nothing more (waking a frame callback that
// waits) and hands it to the reaper. Called without the runs mutex.
static void retire_clip_player(quorvel_transition *tr, clip_player_ptr player)
{
	if (!player)
		return;
	clip_live_ptr live;
	{
		std::lock_guard lock(tr->runs.mutex);
		player->retired = true;
		live = detach_clip_live(player.get());
	}
	let_go_clip_live(tr, std::move(live));
	clip_sound_end(player->sound.get());
	clip_reaper_retire(&tr->reaper, std::move(player));
}

clip_player_ptr open_clip_standby(quorvel_transition *tr, const clip_state &clip)
{
	clip_player_ptr player = open_clip_player(tr, clip, true);
	if (player)
		run_clip_player(player.get());
	return player;
}

bool wait_clip_player_ready(quorvel_transition *tr, clip_player *player,
			    std::chrono::milliseconds limit)
{
	runs_exchange &runs = tr->runs;
	std::unique_lock lock(runs.mutex);
	uint64_t calls_off = runs.calls_off;
	lock.unlock();
	// Settings posted before the count was read are seen here; any later
	// call the wait off.
	if (settings_superseded(tr))
		return false;
	lock.lock();
	runs.first_pictures.wait_for(
	    lock, limit, [&] { return player_ready(player) || runs.calls_off != calls_off; });
	return player_ready(player);
}

void call_off_first_pictures(quorvel_transition *tr)
{
	{
		std::lock_guard lock(tr->runs.mutex);
		tr->runs.calls_off++;
	}
	tr->runs.first_pictures.notify_all();
}

void install_clip_standby(quorvel_transition *tr, clip_player_ptr player, uint64_t generation)
{
	{
		std::lock_guard lock(tr->runs.mutex);
		// Newer settings installed theirs meanwhile: this one came late.
		// Once the transition goes away, every standby is retired.
		if (generation >= tr->runs.standby_generation && !tr->runs.closing) {
			std::swap(tr->runs.standby, player);
			tr->runs.standby_generation = generation;
		}
	}
	retire_clip_player(tr, std::move(player));
}

void prepare_clip_standby(quorvel_transition *tr, bool replace)
{
	{
		std::lock_guard lock(tr->runs.mutex);
		if (tr->runs.closing || (!replace && tr->runs.standby))
			return;
	}
	uint64_t generation = 0;
	clip_state clip = published_clip(tr, &generation);
	if (clip.loaded)
		install_clip_standby(tr, open_clip_standby(tr, clip), generation);
}

bool clip_standby_ready(quorvel_transition *tr)
{
	uint64_t generation = 0;
	bool loaded = false;
	if (!settings_settled(tr, &generation, &loaded))
		return false;
	if (!loaded)
		return true;
	std::lock_guard lock(tr->runs.mutex);
	const runs_exchange &runs = tr->runs;
	return runs.standby && runs.standby_generation == generation &&
	       player_ready(runs.standby.get());
}

// Makes the standby of the render thread's settings the current playback
// (none when there is no such standby), retiring the one before.
static clip_player *take_standby(quorvel_transition *tr)
{
	clip_player_ptr old;
	clip_player *player = nullptr;
	{
		std::lock_guard lock(tr->runs.mutex);
		runs_exchange &runs = tr->runs;
		old = std::move(runs.current);
		// A standby of newer settings waits for render to take them up.
		if (runs.standby && runs.standby_generation == tr->generation) {
			runs.current = std::move(runs.standby);
			player = runs.current.get();
		}
	}
	retire_clip_player(tr, std::move(old));
	return player;
}

// No standby (it could not be made): the clip is opened now. A player that
// cannot start stays current all the same: it delivers nothing and is
// retired like any other.
static clip_player *open_current(quorvel_transition *tr)
{
	uint64_t generation = 0;
	clip_player_ptr opened = open_clip_player(tr, published_clip(tr, &generation), false);
	clip_player *player = opened.get();
	if (!player)
		return nullptr;
	{
		std::lock_guard lock(tr->runs.mutex);
		tr->runs.current = std::move(opened);
	}
	run_clip_player(player);
	return player;
}

// The next run's standby made from the first pictures of the standby just
// taken, before the run's feed starts, while the settings it was made for
// are still the published ones; none when it cannot be (a replay's is made
// at its end, clip-live.h).
static clip_player_ptr copy_taken_standby(quorvel_transition *tr, const clip_player *taken)
{
	if (!taken || clip_replays(taken->clip))
		return nullptr;
	if (published_generation(tr) != tr->generation)
		return nullptr;
	return copy_clip_standby(taken);
}

// Installs the copy as the next run's standby, ready at once.
static void install_copy(quorvel_transition *tr, clip_player_ptr copy)
{
	install_clip_standby(tr, std::move(copy), tr->generation);
	announce_ready(tr);
}

void start_clip_playback(quorvel_transition *tr)
{
	// The standby's pictures are the run's first; a new feed brings the
	// rest.
	clip_player *player = take_standby(tr);
	clip_player_ptr next = copy_taken_standby(tr, player);
	if (player)
		continue_clip_player(player);
	else
		player = open_current(tr);
	if (player)
		clip_sound_begin(&tr->sound, player->sound.get(), tr->run_start_ns);

	// The next run gets its first pictures meanwhile: a switch may follow
	// this one at once. They are the ones just taken when they can be, so
	// that no second decoder runs beside the run's; otherwise the clip is
	// opened for them now. A replay does that at its end (clip-live.h).
	if (next)
		install_copy(tr, std::move(next));
	else if (!player || !clip_replays(player->clip))
		prepare_clip_standby(tr, true);
}

void stop_clip_playback(quorvel_transition *tr, bool keep_standby)
{
	clip_player_ptr old;
	clip_player_ptr standby;
	{
		std::lock_guard lock(tr->runs.mutex);
		old = std::move(tr->runs.current);
		if (!keep_standby) {
			standby = std::move(tr->runs.standby);
			tr->runs.closing = true;
		}
	}
	retire_clip_player(tr, std::move(old));
	retire_clip_player(tr, std::move(standby));
}

void let_go_ended_run(quorvel_transition *tr)
{
	{
		std::lock_guard lock(tr->runs.mutex);
		if (!tr->runs.current)
			return;
	}
	stop_clip_playback(tr, true);
	prepare_clip_standby(tr, false);
}
