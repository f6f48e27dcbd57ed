// The audio mix: a linear cross-fade from scene A to scene B.

#include "quorvel-transition.h"

float mix_a(void *, float t)
{
	return 1.0f - t;
}

float mix_b(void *, float t)
{
	return t;
}

bool quorvel_transition_audio_render(void *data, uint64_t *ts_out,
				     struct obs_source_audio_mix *audio, uint32_t mixers,
				     size_t channels, size_t sample_rate)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	return obs_transition_audio_render(tr->source, ts_out, audio, mixers, channels, sample_rate,
					   mix_a, mix_b);
}
