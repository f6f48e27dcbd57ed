/*
 * Checks that the invokers of ff_callbacks pass a call on to the matching client function and
 * count an absent one as consent. The on_* functions are installed through
 * ff_demuxer_set_callbacks with a client as opaque; each hands its name and argument to
 * client::record, which logs the call and returns the client's fixed answer. The tests then
 * compare the log and the returned value with what they put in. Nothing here starts a thread, so
 * the log needs no lock.
 */
#include "ff-callbacks.h"
#include "ff-frame-queue.h"
#include "ff-owners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// What a client saw: which member ran, with which argument and opaque.
struct client {
	bool answer = true;
	struct call {
		std::string member;
		const void *argument;
		const void *opaque;
	};
	std::vector<call> calls;

	// The cast is unchecked: whatever is installed as opaque beside the on_* functions must be a
	// client by the time one of them runs.
	static bool record(const char *member, const void *argument, void *opaque)
	{
		auto *self = (client *)opaque;
		self->calls.push_back({member, argument, opaque});
		return self->answer;
	}
};

bool on_frame(ff_frame *frame, void *opaque)
{
	return client::record("frame", frame, opaque);
}
bool on_format(AVCodecContext *codec_context, void *opaque)
{
	return client::record("format", codec_context, opaque);
}
bool on_initialize(void *opaque)
{
	return client::record("initialize", nullptr, opaque);
}
bool on_frame_initialize(ff_frame *frame, void *opaque)
{
	return client::record("frame_initialize", frame, opaque);
}
bool on_frame_free(ff_frame *frame, void *opaque)
{
	return client::record("frame_free", frame, opaque);
}

// A real decoder context and a frame slot holding a real frame.
struct engine_objects {
	ff_codec_ptr codec{avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))};
	ff_frame_ptr frame{av_frame_alloc()};
	// Members are initialised in declaration order, so codec and frame must stay above the raw
	// pointers taken from them here and in slot.
	AVCodecContext *codec_context = codec.get();
	ff_frame slot{frame.get(), nullptr, 0.5};
};

} // namespace

TEST(ff_callbacks, an_empty_set_consents_to_everything)
{
	engine_objects objects;
	ff_callbacks zeroed{};
	ff_callbacks cleared;
	// Fills every member first, so that the second call has something to clear. The opaque is no
	// client, so none of these callbacks may run before that call replaces them.
	ff_demuxer_set_callbacks(&cleared, on_frame, on_format, on_initialize, on_frame_initialize,
				 on_frame_free, &objects);
	ff_demuxer_set_callbacks(&cleared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

	for (ff_callbacks *set : {&zeroed, &cleared}) {
		EXPECT_TRUE(ff_callbacks_frame(set, &objects.slot));
		EXPECT_TRUE(ff_callbacks_frame(set, nullptr));
		EXPECT_TRUE(ff_callbacks_format(set, objects.codec_context));
		EXPECT_TRUE(ff_callbacks_initialize(set));
		EXPECT_TRUE(ff_callbacks_frame_initialize(&objects.slot, set));
		EXPECT_TRUE(ff_callbacks_frame_free(&objects.slot, set));
		EXPECT_TRUE(ff_callbacks_frame_free(nullptr, set));
	}
}

class ff_callbacks_answer : public testing::TestWithParam<bool> {};

// Each invocation reaches exactly its own member with its own argument and
// the client's opaque pointer, and hands back the member's answer.
TEST_P(ff_callbacks_answer, invocations_reach_their_member_and_return_its_answer)
{
	engine_objects objects;
	ASSERT_NE(objects.codec_context, nullptr);
	client c;
	c.answer = GetParam();
	ff_callbacks set{};
	ff_demuxer_set_callbacks(&set, on_frame, on_format, on_initialize, on_frame_initialize,
				 on_frame_free, &c);
	EXPECT_EQ(set.opaque, &c);

	// The lambdas give the invokers one signature, since some take the set first and others last.
	// They capture nothing, which lets them convert to plain function pointers.
	struct {
		const char *member;
		const void *argument;
		bool (*invoke)(ff_callbacks *, engine_objects &);
	} invocations[] = {
	    {"frame", &objects.slot,
	     [](ff_callbacks *s, engine_objects &o) { return ff_callbacks_frame(s, &o.slot); }},
	    {"frame", nullptr,
	     [](ff_callbacks *s, engine_objects &) { return ff_callbacks_frame(s, nullptr); }},
	    {"format", objects.codec_context,
	     [](ff_callbacks *s, engine_objects &o) {
		     return ff_callbacks_format(s, o.codec_context);
	     }},
	    {"initialize", nullptr,
	     [](ff_callbacks *s, engine_objects &) { return ff_callbacks_initialize(s); }},
	    {"frame_initialize", &objects.slot,
	     [](ff_callbacks *s, engine_objects &o) {
		     return ff_callbacks_frame_initialize(&o.slot, s);
	     }},
	    {"frame_free", &objects.slot,
	     [](ff_callbacks *s, engine_objects &o) {
		     return ff_callbacks_frame_free(&o.slot, s);
	     }},
	    {"frame_free", nullptr,
	     [](ff_callbacks *s, engine_objects &) { return ff_callbacks_frame_free(nullptr, s); }},
	};

	for (auto &invocation : invocations) {
		SCOPED_TRACE(invocation.member);
		// Emptied for each row, so that a size of 1 below means this invocation made one call and
		// reached no other member.
		c.calls.clear();
		EXPECT_EQ(invocation.invoke(&set, objects), c.answer);
		ASSERT_EQ(c.calls.size(), 1u);
		EXPECT_EQ(c.calls[0].member, invocation.member);
		EXPECT_EQ(c.calls[0].argument, invocation.argument);
		EXPECT_EQ(c.calls[0].opaque, &c);
	}
}

INSTANTIATE_TEST_SUITE_P(answers, ff_callbacks_answer, testing::Values(true, false),
			 [](const testing::TestParamInfo<bool> &info) {
				 return info.param ? "consent" : "refusal";
			 });

TEST(ff_callbacks, a_partial_set_consents_for_its_absent_members_only)
{
	engine_objects objects;
	client c;
	// A refusing client tells the two cases apart: true can then come only from an absent member,
	// false only from an installed one.
	c.answer = false;
	ff_callbacks set{};
	ff_demuxer_set_callbacks(&set, nullptr, on_format, nullptr, nullptr, on_frame_free, &c);

	EXPECT_TRUE(ff_callbacks_frame(&set, &objects.slot));
	EXPECT_FALSE(ff_callbacks_format(&set, objects.codec_context));
	EXPECT_TRUE(ff_callbacks_initialize(&set));
	EXPECT_TRUE(ff_callbacks_frame_initialize(&objects.slot, &set));
	EXPECT_FALSE(ff_callbacks_frame_free(&objects.slot, &set));
	// Five invocations leave two records, in call order: the three absent members never reached
	// the client.
	ASSERT_EQ(c.calls.size(), 2u);
	EXPECT_EQ(c.calls[0].member, "format");
	EXPECT_EQ(c.calls[1].member, "frame_free");
}
