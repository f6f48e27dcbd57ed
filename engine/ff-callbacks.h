/*
 * Table of optional client hooks and one opaque pointer, filled by ff_demuxer_set_callbacks and
 * called through the ff_callbacks_ wrappers, which supply that pointer and cope with null members.
 */
#pragma once

// A client's say in playback. An absent member counts as consent.

struct AVCodecContext;
struct ff_frame;

typedef bool (*ff_callback_frame)(ff_frame *frame, void *opaque);
typedef bool (*ff_callback_format)(AVCodecContext *codec_context, void *opaque);
typedef bool (*ff_callback_initialize)(void *opaque);

struct ff_callbacks {
	ff_callback_frame frame;
	ff_callback_format format;
	ff_callback_initialize initialize;
	// Has the same type as frame and frame_free, so the compiler cannot catch these three being
	// passed in the wrong order.
	ff_callback_frame frame_initialize;
	ff_callback_frame frame_free;
	// Handed back unchanged to each hook and never dereferenced by the wrappers.
	void *opaque;
};

void ff_demuxer_set_callbacks(ff_callbacks *callbacks, ff_callback_frame frame,
			      ff_callback_format format, ff_callback_initialize initialize,
			      ff_callback_frame frame_initialize, ff_callback_frame frame_free,
			      void *opaque);

bool ff_callbacks_frame(ff_callbacks *callbacks, ff_frame *frame);
bool ff_callbacks_format(ff_callbacks *callbacks, AVCodecContext *codec_context);
bool ff_callbacks_initialize(ff_callbacks *callbacks);
bool ff_callbacks_frame_initialize(ff_frame *frame, ff_callbacks *callbacks);
bool ff_callbacks_frame_free(ff_frame *frame, ff_callbacks *callbacks);
