#include "ff-demuxer.h"
#include "ff-assert.h"
#include "ff-stream-setup.h"
#include "ff-thread-name.h"
#include "ff-time.h"

#include <climits>
#include <mutex>
#include <new>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

void ff_engine_init_once(void)
{
	static std::once_flag once;
	std::call_once(once, [] {
		avdevice_register_all();
		avformat_network_init();
	});
}

static int io_interrupt_check(void *opaque)
{
	ff_demuxer *demuxer = (ff_demuxer *)opaque;
	return demuxer && demuxer->abort ? 1 : 0;
}

// The clock function of an external master. It reads the engine's
// monotonic clock, as every other engine time does, so that a step of the
// wall clock neither freezes nor rushes the playback.
static double wall_clock_seconds(void *opaque)
{
	(void)opaque;
	return ff_time_seconds();
}

// "<what>: <FFmpeg's reason> in <input>": the designed text first, then the
// input it is about.
static void log_error(const ff_demuxer *demuxer, const char *what, int code)
{
	char text[64] = {0};
	av_strerror(code, text, sizeof(text));
	av_log(nullptr, AV_LOG_ERROR, "%s: %s in %s\n", what, text, demuxer->input);
}

// "<what> <input> (<FFmpeg's reason>)", unless the demuxer is being freed:
// an open or read broken off by free is no failure.
static void log_input_failure(const ff_demuxer *demuxer, const char *what, int code)
{
	if (demuxer->abort)
		return;
	char text[64] = {0};
	av_strerror(code, text, sizeof(text));
	av_log(nullptr, AV_LOG_ERROR, "%s %s (%s)\n", what, demuxer->input, text);
}

ff_demuxer *ff_demuxer_create(void)
{
	ff_engine_init_once();

	ff_demuxer *demuxer = new (std::nothrow) ff_demuxer{};
	if (!demuxer)
		return nullptr;

	demuxer->clock_template.sync_type = FF_SYNC_VIDEO_MASTER;

	ff_demuxer_options &options = demuxer->options;
	options.audio_packet_queue_size = 81920;
	options.video_packet_queue_size = 1310720;
	options.audio_frame_queue_size = 1;
	options.video_frame_queue_size = 1;
	options.is_hw_decoding = false;
	options.is_looping = false;
	options.start_held = false;
	options.lead_us = 0;
	options.frame_drop = AVDISCARD_DEFAULT;
	options.custom_options = nullptr;
	return demuxer;
}

static bool open_demuxer_input(ff_demuxer *demuxer)
{
	AVIOInterruptCB interrupted_callback = {io_interrupt_check, demuxer};

	// The callback is in place before the first byte is read, so that
	// freeing the demuxer also breaks off a slow open.
	AVFormatContext *context = avformat_alloc_context();
	if (!context)
		return false;
	context->interrupt_callback = interrupted_callback;

	const AVInputFormat *input_format = nullptr;
	if (demuxer->input_format) {
		input_format = av_find_input_format(demuxer->input_format);
		if (!input_format)
			av_log(nullptr, AV_LOG_WARNING, "unable to find input format %s for %s\n",
			       demuxer->input_format, demuxer->input);
	}

	// On failure FFmpeg frees the context and clears the pointer.
	int ret = avformat_open_input(&context, demuxer->input, input_format,
				      &demuxer->options.custom_options);
	if (ret != 0) {
		log_input_failure(demuxer, "unable to open input", ret);
		return false;
	}
	demuxer->format_context.reset(context);

	ret = avformat_find_stream_info(context, nullptr);
	if (ret < 0) {
		log_input_failure(demuxer, "unable to find stream info of", ret);
		return false;
	}
	return true;
}

// Points the clock template at the master, falling back to the other
// decoder when the chosen master has none.
static bool select_sync_clock(ff_demuxer *demuxer)
{
	ff_clock *clock = &demuxer->clock_template;

	if (clock->sync_type == FF_SYNC_VIDEO_MASTER && !demuxer->video_decoder)
		clock->sync_type = FF_SYNC_AUDIO_MASTER;
	if (clock->sync_type == FF_SYNC_AUDIO_MASTER && !demuxer->audio_decoder)
		clock->sync_type = FF_SYNC_VIDEO_MASTER;

	switch (clock->sync_type) {
	case FF_SYNC_AUDIO_MASTER:
		clock->sync_clock = ff_decoder_clock;
		clock->opaque = demuxer->audio_decoder;
		return true;
	case FF_SYNC_VIDEO_MASTER:
		clock->sync_clock = ff_decoder_clock;
		clock->opaque = demuxer->video_decoder;
		return true;
	case FF_SYNC_EXTERNAL_MASTER:
		clock->sync_clock = wall_clock_seconds;
		clock->opaque = nullptr;
		return true;
	}
	return false;
}

static void apply_start_pts(ff_decoder *decoder, int64_t start)
{
	if (decoder)
		decoder->start_pts =
		    av_rescale_q(start, AV_TIME_BASE_Q, decoder->stream->time_base);
}

// The earliest start of the input in microseconds, INT64_MAX when nothing
// states one.
static int64_t common_start_time(AVFormatContext *format_context)
{
	int64_t start = INT64_MAX;

	for (unsigned i = 0; i < format_context->nb_streams; i++) {
		AVStream *stream = format_context->streams[i];
		if (stream->discard == AVDISCARD_ALL || stream->start_time == AV_NOPTS_VALUE)
			continue;
		int64_t stream_start =
		    av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q);
		if (stream_start < start)
			start = stream_start;
	}
	if (format_context->start_time != AV_NOPTS_VALUE && format_context->start_time < start)
		start = format_context->start_time;
	return start;
}

static void free_stream_decoder(ff_decoder **decoder, ff_codec_ptr *codec_context)
{
	ff_decoder_free(*decoder);
	*decoder = nullptr;
	codec_context->reset();
}

// Asks the client, then starts the decoder. A refused decoder, and one whose
// thread cannot run (it would hold reading back forever once its queue is
// full), is freed; false then.
static bool start_stream_decoder(ff_decoder **decoder, ff_codec_ptr *codec_context,
				 ff_callbacks *callbacks)
{
	if (ff_callbacks_initialize(callbacks) && ff_decoder_start(*decoder))
		return true;
	free_stream_decoder(decoder, codec_context);
	return false;
}

static bool setup_stream_decoders(ff_demuxer *demuxer)
{
	AVFormatContext *format_context = demuxer->format_context.get();
	int video_index = ff_find_video_stream(format_context);
	AVStream *video = video_index >= 0 ? format_context->streams[video_index] : nullptr;
	AVStream *audio = nullptr;

	for (unsigned i = 0; i < format_context->nb_streams && !audio; i++) {
		AVStream *stream = format_context->streams[i];
		if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
			audio = stream;
	}

	int default_index = av_find_default_stream_index(format_context);
	if (default_index >= 0) {
		enum AVMediaType type =
		    format_context->streams[default_index]->codecpar->codec_type;
		if (type == AVMEDIA_TYPE_AUDIO)
			demuxer->clock_template.sync_type = FF_SYNC_AUDIO_MASTER;
		else if (type == AVMEDIA_TYPE_VIDEO)
			demuxer->clock_template.sync_type = FF_SYNC_VIDEO_MASTER;
	}

	if (video)
		open_stream_decoder(demuxer, video);
	if (audio)
		open_stream_decoder(demuxer, audio);

	if (!demuxer->video_decoder && !demuxer->audio_decoder)
		return false;
	if (!select_sync_clock(demuxer))
		return false;

	int64_t start = common_start_time(format_context);
	if (start != INT64_MAX) {
		apply_start_pts(demuxer->video_decoder, start);
		apply_start_pts(demuxer->audio_decoder, start);
	}

	if (demuxer->audio_decoder &&
	    !start_stream_decoder(&demuxer->audio_decoder, &demuxer->audio_codec_context,
				  &demuxer->audio_callbacks) &&
	    !select_sync_clock(demuxer))
		return false;

	if (demuxer->video_decoder &&
	    !start_stream_decoder(&demuxer->video_decoder, &demuxer->video_codec_context,
				  &demuxer->video_callbacks) &&
	    !select_sync_clock(demuxer))
		return false;

	return select_sync_clock(demuxer);
}

// Begins a clock period: every decoder gets a clock-reset packet holding a
// reference to one new clock. False when the clock cannot be had or handed
// over; reading then stops as after a read error, so that the decoders end
// with what they have instead of playing untimed.
static bool push_clock_reset(ff_demuxer *demuxer)
{
	ff_decoder *decoders[] = {demuxer->audio_decoder, demuxer->video_decoder};

	ff_clock *clock = ff_clock_create();
	if (!clock) {
		av_log(nullptr, AV_LOG_ERROR, "unable to create a clock\n");
		return false;
	}
	clock->sync_type = demuxer->clock_template.sync_type;
	clock->sync_clock = demuxer->clock_template.sync_clock;
	clock->opaque = demuxer->clock_template.opaque;

	// Every reference is taken before the first is handed over, so that no
	// decoder can drop the last one while others are still to come.
	int holders = 0;
	for (ff_decoder *decoder : decoders) {
		if (decoder) {
			ff_clock_retain(clock);
			holders++;
		}
	}
	if (holders == 0) {
		ff_clock_release(&clock);
		return true;
	}

	bool handed_over = true;
	for (ff_decoder *decoder : decoders) {
		if (!decoder)
			continue;
		ff_packet packet{};
		packet.clock = clock;
		if (ff_packet_queue_put(&decoder->packet_queue, &packet) < 0) {
			ff_clock_release(&packet.clock);
			handed_over = false;
		}
	}
	return handed_over;
}

static void flush_decoder_queues(ff_demuxer *demuxer)
{
	ff_decoder *decoders[] = {demuxer->video_decoder, demuxer->audio_decoder};
	for (ff_decoder *decoder : decoders) {
		if (!decoder || !decoder->stream)
			continue;
		ff_packet_queue_flush(&decoder->packet_queue);
		ff_packet_queue_put_flush(&decoder->packet_queue);
	}
}

// False when reading must stop.
static bool process_seek_request(ff_demuxer *demuxer)
{
	if (!demuxer->seek_request)
		return true;

	AVFormatContext *format_context = demuxer->format_context.get();
	AVStream *seek_stream = demuxer->video_decoder   ? demuxer->video_decoder->stream
				: demuxer->audio_decoder ? demuxer->audio_decoder->stream
							 : nullptr;

	// A target in a stream's time base names that stream; otherwise it is
	// in AV_TIME_BASE units (or a frame number) and FFmpeg picks the stream.
	int64_t target = demuxer->seek_pos;
	int stream_index = -1;
	if (seek_stream && format_context->duration != AV_NOPTS_VALUE) {
		target = av_rescale_q(target, AV_TIME_BASE_Q, seek_stream->time_base);
		stream_index = seek_stream->index;
	}

	int ret = av_seek_frame(format_context, stream_index, target, demuxer->seek_flags);
	if (ret < 0) {
		log_error(demuxer, "unable to seek stream", ret);
		demuxer->seek_pos = 0;
		demuxer->seek_request = false;
		return false;
	}

	if (demuxer->seek_flush)
		flush_decoder_queues(demuxer);
	bool clock_ok = push_clock_reset(demuxer);
	demuxer->seek_request = false;
	return clock_ok;
}

static void request_loop_seek(ff_demuxer *demuxer)
{
	AVFormatContext *format_context = demuxer->format_context.get();

	if (format_context->duration == AV_NOPTS_VALUE) {
		demuxer->seek_flags = AVSEEK_FLAG_FRAME;
		demuxer->seek_pos = 0;
	} else {
		demuxer->seek_flags = AVSEEK_FLAG_BACKWARD;
		demuxer->seek_pos =
		    format_context->start_time != AV_NOPTS_VALUE ? format_context->start_time : 0;
	}
	demuxer->seek_request = true;
	demuxer->seek_flush = false;

	av_log(nullptr, AV_LOG_VERBOSE, "looping media %s\n", demuxer->input);
}

enum read_outcome { read_retry, read_end, read_error };

// What a failed av_read_frame means. The end of the input is tested before
// the transient case: a demuxer may report its last, failing read with an
// error code and no I/O error, which would otherwise be retried forever.
static read_outcome classify_read_failure(AVFormatContext *format_context, int ret)
{
	if (ret == AVERROR_EOF)
		return read_end;
	AVIOContext *pb = format_context->pb;
	if (!pb)
		return read_error;
	if (pb->eof_reached)
		return read_end;
	if (pb->error == 0)
		return read_retry;
	return read_error;
}

static bool cued_or_absent(const ff_decoder *decoder)
{
	return !decoder || decoder->cued.load();
}

// Once every decoder of a held playback has shown its first picture, its
// queues drain no more than the few packets its next picture needs: reading
// sleeps until the release or free instead of looking every 10 ms. False
// when it did not sleep.
static bool wait_while_held(ff_demuxer *demuxer)
{
	if (!cued_or_absent(demuxer->audio_decoder) || !cued_or_absent(demuxer->video_decoder))
		return false;
	std::unique_lock<std::mutex> lock(demuxer->held.mutex);
	if (!demuxer->held.held)
		return false;
	demuxer->held.cond.wait(lock, [&] { return !demuxer->held.held || demuxer->abort; });
	return true;
}

static void read_packets(ff_demuxer *demuxer)
{
	AVFormatContext *format_context = demuxer->format_context.get();
	ff_packet packet{};

	while (!demuxer->abort) {
		if (!process_seek_request(demuxer))
			break;

		if (ff_decoder_packets_full(demuxer->audio_decoder) ||
		    ff_decoder_packets_full(demuxer->video_decoder)) {
			if (!wait_while_held(demuxer))
				av_usleep(10000);
			continue;
		}

		int ret = av_read_frame(format_context, &packet.base);
		if (ret < 0) {
			// A read broken off by the interrupt callback is no error.
			if (demuxer->abort)
				break;

			read_outcome outcome = classify_read_failure(format_context, ret);
			if (outcome == read_retry) {
				av_usleep(100000);
				continue;
			}
			if (outcome == read_end) {
				if (demuxer->options.is_looping) {
					request_loop_seek(demuxer);
					continue;
				}
				break;
			}
			log_error(demuxer, "av_read_frame() failed", ret);
			break;
		}

		// A decoder takes only its own stream's packets; any other
		// stream's are released at once.
		if (!ff_decoder_accept_packet(demuxer->video_decoder, &packet) &&
		    !ff_decoder_accept_packet(demuxer->audio_decoder, &packet))
			av_packet_unref(&packet.base);
	}
}

// Nothing more comes for the decoder: it drains what is queued, then ends.
static void end_decoder_input(ff_decoder *decoder)
{
	if (!decoder)
		return;
	decoder->eof = true;
	// A decode thread already waiting for a packet would not look at eof.
	ff_packet_queue_wake(&decoder->packet_queue);
}

static void ff_demuxer_thread(ff_demuxer *demuxer)
{
	// The decoders' own threads (FFmpeg's) are made here and take this name.
	ff_name_thread("quorvel demux");
	if (open_demuxer_input(demuxer)) {
		av_dump_format(demuxer->format_context.get(), 0, demuxer->input, 0);

		if (setup_stream_decoders(demuxer) && push_clock_reset(demuxer))
			read_packets(demuxer);

		end_decoder_input(demuxer->audio_decoder);
		end_decoder_input(demuxer->video_decoder);
	}
	demuxer->abort = true;
}

void ff_demuxer_release(ff_demuxer *demuxer)
{
	FF_ASSERT(demuxer != NULL);
	std::lock_guard<std::mutex> lock(demuxer->held.mutex);
	demuxer->held.held = false;
	demuxer->held.cond.notify_all();
}

bool ff_demuxer_open(ff_demuxer *demuxer, const char *input, const char *input_format)
{
	FF_ASSERT(demuxer != NULL);
	FF_ASSERT(input != NULL);

	// A demuxer plays one input.
	if (demuxer->input || demuxer->demuxer_thread.joinable())
		return false;

	demuxer->input = av_strdup(input);
	if (input_format)
		demuxer->input_format = av_strdup(input_format);
	if (!demuxer->input || (input_format && !demuxer->input_format))
		return false;

	demuxer->held.held = demuxer->options.start_held;
	try {
		demuxer->demuxer_thread = std::thread(ff_demuxer_thread, demuxer);
	} catch (const std::system_error &) {
		return false;
	}
	return true;
}

void ff_demuxer_free(ff_demuxer *demuxer)
{
	if (!demuxer)
		return;

	demuxer->abort = true;
	{
		// Wakes reading that sleeps while the playback is held.
		std::lock_guard<std::mutex> lock(demuxer->held.mutex);
		demuxer->held.cond.notify_all();
	}
	if (demuxer->demuxer_thread.joinable()) {
		try {
			demuxer->demuxer_thread.join();
		} catch (const std::system_error &) {
		}
	}

	// A slave reads its master's position on every presentation, so the
	// slave goes first and the master's threads outlive it.
	bool audio_master = demuxer->clock_template.sync_type == FF_SYNC_AUDIO_MASTER;
	ff_decoder **first = audio_master ? &demuxer->video_decoder : &demuxer->audio_decoder;
	ff_decoder **second = audio_master ? &demuxer->audio_decoder : &demuxer->video_decoder;
	if (*first)
		ff_decoder_free(*first);
	if (*second)
		ff_decoder_free(*second);
	demuxer->video_decoder = nullptr;
	demuxer->audio_decoder = nullptr;

	// The codec contexts outlive the decode threads that used them, and
	// the input's name the messages of those threads.
	demuxer->video_codec_context.reset();
	demuxer->audio_codec_context.reset();
	demuxer->format_context.reset();
	av_freep(&demuxer->input);
	av_freep(&demuxer->input_format);

	delete demuxer;
}
