/*
 * Stores a client's hooks and runs them for the engine, handing the stored opaque pointer back as
 * the last argument of each call. The wrappers test a hook for null first, so callers such as the
 * decode loops need no check of their own.
 */
#include "ff-callbacks.h"
#include "ff-assert.h"

// Overwrites all six members, so a null function argument clears a hook set earlier.
void ff_demuxer_set_callbacks(ff_callbacks *callbacks, ff_callback_frame frame,
			      ff_callback_format format, ff_callback_initialize initialize,
			      ff_callback_frame frame_initialize, ff_callback_frame frame_free,
			      void *opaque)
{
	FF_ASSERT(callbacks != NULL);

	callbacks->frame = frame;
	callbacks->format = format;
	callbacks->initialize = initialize;
	callbacks->frame_initialize = frame_initialize;
	callbacks->frame_free = frame_free;
	callbacks->opaque = opaque;
}

// An absent member counts as consent.

bool ff_callbacks_frame(ff_callbacks *callbacks, ff_frame *frame)
{
	FF_ASSERT(callbacks != NULL);
	return callbacks->frame ? callbacks->frame(frame, callbacks->opaque) : true;
}

bool ff_callbacks_format(ff_callbacks *callbacks, AVCodecContext *codec_context)
{
	FF_ASSERT(callbacks != NULL);
	return callbacks->format ? callbacks->format(codec_context, callbacks->opaque) : true;
}

bool ff_callbacks_initialize(ff_callbacks *callbacks)
{
	FF_ASSERT(callbacks != NULL);
	return callbacks->initialize ? callbacks->initialize(callbacks->opaque) : true;
}

// The decode loop calls this once the slot holds its picture and clock but before its pts is
// stored, and ignores the result.
bool ff_callbacks_frame_initialize(ff_frame *frame, ff_callbacks *callbacks)
{
	FF_ASSERT(callbacks != NULL);
	return callbacks->frame_initialize ? callbacks->frame_initialize(frame, callbacks->opaque)
					   : true;
}

bool ff_callbacks_frame_free(ff_frame *frame, ff_callbacks *callbacks)
{
	FF_ASSERT(callbacks != NULL);
	return callbacks->frame_free ? callbacks->frame_free(frame, callbacks->opaque) : true;
}
