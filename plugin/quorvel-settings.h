#pragma once

// The transition's settings: their defaults, the property sheet, and
// applying them (the clip's probe and its standby).

#include <obs.h>

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct quorvel_transition;
class image_file_owner;

// The sheet's note under the clip path (counting, or why the clip cannot
// be used); a text, no setting.
inline constexpr const char *clip_note_property = "clipNote";

void quorvel_transition_get_defaults(obs_data_t *settings);
obs_properties_t *quorvel_transition_get_properties(void *data);
// The host applies a video source's settings on its graphics thread: they
// go to the settings worker (settings-mailbox.h).
void quorvel_transition_update(void *data, obs_data_t *settings);
// Each output frame's tick: writes back prepared settings, then announces
// them.
void quorvel_transition_tick(void *data, float seconds);
// Probes and prepares the settings and publishes them, waiting for the
// clip's first pictures (create uses it directly); the caller announces
// them once nothing marks them as still being prepared.
void apply_settings(quorvel_transition *tr, obs_data_t *settings);
// Reads the picture shown while no clip is loaded (no texture yet; any
// thread).
void read_placeholder(image_file_owner *image);
// The picture a cut at time_ms falls on: the first whose start on the
// run's timeline is at or after it, picture ceil(t * rate) + 1. When no
// picture starts then (a time inside the last picture or past the clip's
// end) the cut comes after the last one (count + 1, as that cut frame
// does): scene B then never shows under the clip.
uint64_t cut_frame_at_time(int64_t time_ms, AVRational rate, uint64_t count);
