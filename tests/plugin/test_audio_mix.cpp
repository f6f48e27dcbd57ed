// The scenes' sound is cross-faded linearly; the weights always sum to one.

#include "quorvel-transition.h"

#include <gtest/gtest.h>

TEST(audio_mix, weights_cross_fade_from_a_to_b)
{
	EXPECT_FLOAT_EQ(mix_a(nullptr, 0.0f), 1.0f);
	EXPECT_FLOAT_EQ(mix_b(nullptr, 0.0f), 0.0f);
	EXPECT_FLOAT_EQ(mix_a(nullptr, 1.0f), 0.0f);
	EXPECT_FLOAT_EQ(mix_b(nullptr, 1.0f), 1.0f);
	for (float t = 0.0f; t <= 1.0f; t += 0.125f) {
		EXPECT_FLOAT_EQ(mix_a(nullptr, t) + mix_b(nullptr, t), 1.0f) << t;
		EXPECT_FLOAT_EQ(mix_b(nullptr, t), t) << t;
	}
}
