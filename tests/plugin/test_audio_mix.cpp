// The weights of the scenes' sound: a linear cross-fade by default (the
// weights always sum to one), or the old scene faded out until the cut and
// the new one faded in after it.

#include "quorvel-audio.h"
#include "quorvel-transition.h"

#include <gtest/gtest.h>

TEST(audio_mix, weights_cross_fade_from_a_to_b)
{
	quorvel_transition tr{};
	for (void *data : {static_cast<void *>(nullptr), static_cast<void *>(&tr)}) {
		SCOPED_TRACE(data ? "the default fade" : "no record");
		EXPECT_FLOAT_EQ(mix_a(data, 0.0f), 1.0f);
		EXPECT_FLOAT_EQ(mix_b(data, 0.0f), 0.0f);
		EXPECT_FLOAT_EQ(mix_a(data, 1.0f), 0.0f);
		EXPECT_FLOAT_EQ(mix_b(data, 1.0f), 1.0f);
		for (float t = 0.0f; t <= 1.0f; t += 0.125f) {
			EXPECT_FLOAT_EQ(mix_a(data, t) + mix_b(data, t), 1.0f) << t;
			EXPECT_FLOAT_EQ(mix_b(data, t), t) << t;
		}
	}
}

struct around_cut_case {
	float cut, t, a, b;
};

TEST(audio_mix, weights_fade_out_until_the_cut_and_in_after_it)
{
	const around_cut_case cases[] = {
	    {0.4f, 0.0f, 1.0f, 0.0f}, {0.4f, 0.2f, 0.5f, 0.0f}, {0.4f, 0.4f, 0.0f, 0.0f},
	    {0.4f, 0.7f, 0.0f, 0.5f}, {0.4f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f},
	    {0.0f, 0.5f, 0.0f, 0.5f}, {0.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f},
	    {1.0f, 0.5f, 0.5f, 0.0f}, {1.0f, 1.0f, 0.0f, 1.0f},
	};
	quorvel_transition tr{};
	tr.sound.fade = scene_fade::around_cut;
	for (const around_cut_case &c : cases) {
		tr.sound.cut = c.cut;
		EXPECT_FLOAT_EQ(mix_a(&tr, c.t), c.a) << "cut " << c.cut << " t " << c.t;
		EXPECT_FLOAT_EQ(mix_b(&tr, c.t), c.b) << "cut " << c.cut << " t " << c.t;
	}
}
