#pragma once

// The transition's sound: the scenes' weights, the mix with the clip's own
// sound, and the source that carries it. Audio thread.

#include <obs.h>

bool quorvel_transition_audio_render(void *data, uint64_t *ts_out,
				     struct obs_source_audio_mix *audio, uint32_t mixers,
				     size_t channels, size_t sample_rate);
void quorvel_transition_enum_sources(void *data, obs_source_enum_proc_t enum_callback, void *param);
// The scenes' weights at progress t (data: the record, or none for the
// linear cross-fade).
float mix_a(void *data, float t);
float mix_b(void *data, float t);
