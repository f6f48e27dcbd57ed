#pragma once

// The decode threads: packets of a decoder's queue to timed frames in its
// frame ring. Clock-reset packets replace the decoder's clock; at the end of
// the input the codec is drained, so every picture it holds back is played,
// and the ring is closed.

struct AVFrame;
struct ff_decoder;
struct ff_packet;

void ff_video_decoder_thread(ff_decoder *decoder);
void ff_audio_decoder_thread(ff_decoder *decoder);

// The channels of an audio frame, whichever way this FFmpeg counts them.
int ff_frame_channels(const AVFrame *frame);

// Takes packets until one yields an audio frame: the frame's size in bytes of
// one channel (positive), 0 when the input is over, -1 when the queue was
// aborted. A packet is given to the codec whole and yields at most one frame.
int decode_audio_frame(ff_decoder *decoder, ff_packet *packet, AVFrame *frame,
		       bool *frame_complete);

// Store a decoded frame with its presentation time and the decoder's clock in
// the next slot of the ring, moving the frame's references into the slot's
// own frame (frame is left blank); false when the ring was aborted meanwhile
// (frame is then left as it was).
bool queue_video_frame(ff_decoder *decoder, AVFrame *frame, double pts);
bool queue_audio_frame(ff_decoder *decoder, AVFrame *frame, double pts);
