#include "ff-demuxer.h"
#include "ff-assert.h"
#include "ff-log.h"
#include "ff-stream-setup.h"
#include "ff-thread.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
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

// A failure of the input, unless the demuxer is being freed: an open or
// read broken off by free is no failure.
static void log_input_failure(const ff_demuxer *demuxer, const char *what, int code)
{
	if (!demuxer->abort)
		ff_log_failure(what, demuxer->input.get(), code);
}

ff_demuxer *ff_demuxer_create(void)
{
	ff_engine_init_once();
	ff_demuxer *demuxer = new (std::nothrow) ff_demuxer{};
	if (demuxer)
		demuxer->sync_type = FF_SYNC_VIDEO_MASTER;
	return demuxer;
}

static bool open_demuxer_input(ff_demuxer *demuxer)
{
	// The callback is in place before the first byte is read, so that
	// freeing the demuxer also breaks off a slow open.
	AVFormatContext *context = avformat_alloc_context();
	if (!context) {
		log_input_failure(demuxer, "unable to open input", AVERROR(ENOMEM));
		return false;
	}
	context->interrupt_callback = AVIOInterruptCB{io_interrupt_check, demuxer};

	const AVInputFormat *input_format = nullptr;
	const char *format_name = demuxer->input_format.get();
	if (format_name) {
		input_format = av_find_input_format(format_name);
		if (!input_format)
			ff_log(AV_LOG_WARNING, "unable to find input format %s for %s\n",
			       format_name, demuxer->input.get());
	}

	// On failure FFmpeg frees the context and clears the pointer.
	int ret = avformat_open_input(&context, demuxer->input.get(), input_format, nullptr);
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
	// The stream dump is for looking into one input, not for every open.
	if (av_log_get_level() >= AV_LOG_DEBUG)
		av_dump_format(context, 0, demuxer->input.get(), 0);
	return true;
}

// The decoder whose clock is the master, falling back to the other decoder
// when the chosen master has none; none without decoders.
static ff_decoder *select_master(ff_demuxer *demuxer)
{
	if (demuxer->sync_type == FF_SYNC_VIDEO_MASTER && !demuxer->video_decoder)
		demuxer->sync_type = FF_SYNC_AUDIO_MASTER;
	if (demuxer->sync_type == FF_SYNC_AUDIO_MASTER && !demuxer->audio_decoder)
		demuxer->sync_type = FF_SYNC_VIDEO_MASTER;
	return demuxer->sync_type == FF_SYNC_AUDIO_MASTER ? demuxer->audio_decoder
							  : demuxer->video_decoder;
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

static void change_presenting(ff_demuxer *demuxer, int change)
{
	std::lock_guard<std::mutex> lock(demuxer->sync.mutex);
	demuxer->sync.presenting += change;
}

// Asks the client, then starts the decoder, which counts as presenting
// until its end call. A refused decoder, and one whose thread cannot run
// (it would hold reading back forever once its queue is full), is freed.
static void start_stream_decoder(ff_demuxer *demuxer, ff_decoder **decoder,
				 ff_codec_ptr *codec_context, ff_callbacks *callbacks)
{
	if (!*decoder)
		return;
	if (ff_callbacks_initialize(callbacks)) {
		change_presenting(demuxer, 1);
		if (ff_decoder_start(*decoder))
			return;
		change_presenting(demuxer, -1);
	}
	ff_decoder_free(*decoder);
	*decoder = nullptr;
	codec_context->reset();
}

// The first audio stream, or none.
static AVStream *find_audio_stream(AVFormatContext *format_context)
{
	for (unsigned i = 0; i < format_context->nb_streams; i++) {
		AVStream *stream = format_context->streams[i];
		if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
			return stream;
	}
	return nullptr;
}

static bool setup_stream_decoders(ff_demuxer *demuxer)
{
	AVFormatContext *format_context = demuxer->format_context.get();
	int video_index = ff_find_video_stream(format_context);
	AVStream *video = video_index >= 0 ? format_context->streams[video_index] : nullptr;
	AVStream *audio = find_audio_stream(format_context);

	// The stream FFmpeg names as default is the master.
	int default_index = av_find_default_stream_index(format_context);
	if (default_index >= 0 &&
	    format_context->streams[default_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
		demuxer->sync_type = FF_SYNC_AUDIO_MASTER;

	if (video)
		open_stream_decoder(demuxer, video);
	if (audio)
		open_stream_decoder(demuxer, audio);

	int64_t start = common_start_time(format_context);
	if (start != INT64_MAX) {
		apply_start_pts(demuxer->video_decoder, start);
		apply_start_pts(demuxer->audio_decoder, start);
	}

	start_stream_decoder(demuxer, &demuxer->audio_decoder, &demuxer->audio_codec_context,
			     &demuxer->audio_callbacks);
	start_stream_decoder(demuxer, &demuxer->video_decoder, &demuxer->video_codec_context,
			     &demuxer->video_callbacks);
	return select_master(demuxer) != nullptr;
}

// Every decoder gets a clock-reset packet holding a reference to the
// playback's one clock. False when the clock cannot be had or handed over;
// reading then stops as after a read error, so that the decoders end with
// what they have instead of playing untimed.
static bool push_clock_reset(ff_demuxer *demuxer)
{
	ff_decoder *decoders[] = {demuxer->audio_decoder, demuxer->video_decoder};

	ff_clock *clock = ff_clock_create();
	if (!clock) {
		ff_log(AV_LOG_ERROR, "unable to create a clock for %s\n", demuxer->input.get());
		return false;
	}
	clock->sync_type = demuxer->sync_type;
	clock->sync_clock = ff_decoder_clock;
	clock->opaque = select_master(demuxer);

	// Every reference is taken before the first is handed over, so that no
	// decoder can drop the last one while others are still to come.
	for (ff_decoder *decoder : decoders) {
		if (decoder)
			ff_clock_retain(clock);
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

static bool queues_full(const ff_demuxer *demuxer)
{
	const ff_decoder *decoders[] = {demuxer->audio_decoder, demuxer->video_decoder};
	for (const ff_decoder *decoder : decoders) {
		if (decoder && ff_packet_queue_full(&decoder->packet_queue))
			return true;
	}
	return false;
}

// Sleeps while a packet queue is full (a held playback's, until the release
// lets its decoders take packets again); a get that makes room, and free,
// wake it. False when the playback is being freed.
static bool wait_for_room(ff_demuxer *demuxer)
{
	std::unique_lock<std::mutex> lock(demuxer->sync.mutex);
	demuxer->sync.cond.wait(lock,
				[demuxer] { return !queues_full(demuxer) || demuxer->abort; });
	return !demuxer->abort;
}

// Failed reads in a row that made no progress through the input before it
// counts as ended: a demuxer stuck on damaged data would otherwise keep the
// playback from ever ending.
static const int stuck_read_limit = 5;

// A read that failed without an I/O error is tried again: at once when it
// got further through the input (the demuxer skips damaged data), else
// after a back-off of 10 ms (free cuts it short). False when reading must
// stop.
static bool retry_failed_read(ff_demuxer *demuxer, int64_t *last_position, int *stuck)
{
	AVIOContext *pb = demuxer->format_context->pb;
	int64_t position = pb ? avio_tell(pb) : -1;
	if (position != *last_position) {
		*last_position = position;
		*stuck = 0;
		return true;
	}
	if (++*stuck > stuck_read_limit) {
		ff_log(AV_LOG_WARNING, "reading %s makes no progress; taking it as its end\n",
		       demuxer->input.get());
		return false;
	}
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
	std::unique_lock<std::mutex> lock(demuxer->sync.mutex);
	demuxer->sync.cond.wait_until(lock, until, [demuxer] { return demuxer->abort.load(); });
	return !demuxer->abort;
}

static void read_packets(ff_demuxer *demuxer)
{
	AVFormatContext *format_context = demuxer->format_context.get();
	ff_packet packet{};
	int64_t last_position = -1;
	int stuck = 0;

	while (wait_for_room(demuxer)) {
		int ret = av_read_frame(format_context, &packet.base);
		if (ret < 0) {
			// A read broken off by the interrupt callback is no error.
			if (demuxer->abort)
				break;
			read_outcome outcome = classify_read_failure(format_context, ret);
			if (outcome == read_retry) {
				if (retry_failed_read(demuxer, &last_position, &stuck))
					continue;
				break;
			}
			if (outcome == read_error)
				log_input_failure(demuxer, "av_read_frame() failed on", ret);
			break;
		}

		// A decoder takes only its own stream's packets; any other
		// stream's are released at once.
		if (!ff_decoder_accept_packet(demuxer->video_decoder, &packet) &&
		    !ff_decoder_accept_packet(demuxer->audio_decoder, &packet))
			av_packet_unref(&packet.base);
	}
}

// Sleeps until every started stream has made its end call, or free.
static void wait_for_presentation_end(ff_demuxer *demuxer)
{
	std::unique_lock<std::mutex> lock(demuxer->sync.mutex);
	demuxer->sync.cond.wait(
	    lock, [demuxer] { return demuxer->sync.presenting == 0 || demuxer->abort; });
}

static void ff_demuxer_thread(ff_demuxer *demuxer)
{
	if (open_demuxer_input(demuxer)) {
		if (!setup_stream_decoders(demuxer))
			ff_log(AV_LOG_WARNING, "no stream of %s can be played\n",
			       demuxer->input.get());
		else if (push_clock_reset(demuxer))
			read_packets(demuxer);
	}
	ff_decoder_end_input(demuxer->audio_decoder);
	ff_decoder_end_input(demuxer->video_decoder);

	wait_for_presentation_end(demuxer);
	const ff_demuxer_options &options = demuxer->options;
	if (!demuxer->abort && options.ended)
		options.ended(options.ended_opaque);
}

void ff_demuxer_release(ff_demuxer *demuxer)
{
	FF_ASSERT(demuxer != NULL);
	std::lock_guard<std::mutex> lock(demuxer->sync.mutex);
	demuxer->sync.held = false;
	demuxer->sync.cond.notify_all();
}

bool ff_demuxer_open(ff_demuxer *demuxer, const char *input, const char *input_format,
		     const ff_demuxer_options &options)
{
	FF_ASSERT(demuxer != NULL);
	FF_ASSERT(input != NULL);

	// A demuxer plays one input.
	if (demuxer->input || demuxer->demuxer_thread.joinable())
		return false;

	demuxer->input.reset(av_strdup(input));
	if (input_format)
		demuxer->input_format.reset(av_strdup(input_format));
	if (!demuxer->input || (input_format && !demuxer->input_format))
		return false;

	demuxer->options = options;
	// The thread is started and its handle stored under the mutex that
	// ff_demuxer_free takes before it joins: a demuxer freed while it opens
	// (its playback may end, and be freed, before the handle is stored)
	// joins the thread, or never starts it.
	std::lock_guard<std::mutex> lock(demuxer->sync.mutex);
	if (demuxer->abort)
		return false;
	// An unpaced playback never holds: nothing waits for its pace.
	demuxer->sync.held = options.start_held && !options.unpaced;
	// The decoders' own threads (FFmpeg's) are made on this thread and
	// take its name.
	return ff_thread_start(demuxer->demuxer_thread, "quorvel demux",
			       [demuxer] { ff_demuxer_thread(demuxer); });
}

ff_demuxer::~ff_demuxer()
{
	// A slave reads its master's position on every presentation, so the
	// slave goes first and the master's threads outlive it.
	bool audio_master = sync_type == FF_SYNC_AUDIO_MASTER;
	ff_decoder *first = audio_master ? video_decoder : audio_decoder;
	ff_decoder *second = audio_master ? audio_decoder : video_decoder;
	if (first)
		ff_decoder_free(first);
	if (second)
		ff_decoder_free(second);
	// The codec contexts and the input are members, freed after this body:
	// they outlive the decode threads that used them.
}

void ff_demuxer_free(ff_demuxer *demuxer)
{
	if (!demuxer)
		return;

	std::thread thread;
	{
		// Wakes the demuxer thread wherever it sleeps: for room, while
		// held, for the streams' end.
		std::lock_guard<std::mutex> lock(demuxer->sync.mutex);
		demuxer->abort = true;
		demuxer->sync.cond.notify_all();
		thread = std::move(demuxer->demuxer_thread);
	}
	ff_thread_join(thread);
	delete demuxer;
}
