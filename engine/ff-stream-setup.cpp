/*
 * Builds the decoding side of one stream. open_stream_decoder makes a codec context from the
 * stream's parameters, tries a VAAPI device when the options ask for it, falls back to software,
 * and passes the opened context to attach_stream_decoder, which creates the ff_decoder and wires
 * it to the demuxer's video or audio fields. A smart pointer owns the context until attaching
 * succeeds, and the demuxer owns it afterwards. The thread cap is process-wide and is read
 * whenever a context is made, so changing it does not affect existing contexts.
 */
#include "ff-stream-setup.h"
#include "ff-decoder.h"
#include "ff-demuxer.h"
#include "ff-log.h"
#include "ff-owners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>

// The hardware device type of the platform.
static const enum AVHWDeviceType hardware_device_type = AV_HWDEVICE_TYPE_VAAPI;

const AVCodecHWConfig *find_hardware_config(const AVCodec *codec)
{
	for (int i = 0;; i++) {
		const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
		if (!config)
			return nullptr;
		// A codec can list several configurations, some for other devices or other setup methods.
		// Only one that accepts hw_device_ctx will do, since that is the field
		// open_hardware_decoder fills.
		if (config->device_type == hardware_device_type &&
		    (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
			return config;
	}
}

enum AVPixelFormat hardware_get_format(AVCodecContext *codec_context,
				       const enum AVPixelFormat *formats)
{
	const AVCodecHWConfig *config =
	    codec_context->codec ? find_hardware_config(codec_context->codec) : nullptr;

	for (const enum AVPixelFormat *format = formats; *format != AV_PIX_FMT_NONE; format++) {
		if (config && *format == config->pix_fmt)
			return *format;
	}

	// Not offered (a profile the device cannot decode, say): the decoder
	// goes on in software rather than failing.
	for (const enum AVPixelFormat *format = formats; *format != AV_PIX_FMT_NONE; format++) {
		const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(*format);
		if (desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
			return *format;
	}
	return AV_PIX_FMT_NONE;
}

// The process's cap; 0 for none.
static std::atomic<int> thread_cap{0};

int ff_decoder_threads_for_cores(int cores)
{
	// The division rounds down before the clamp: 1 core gives 0, raised to 1; 7 cores give 3; 32
	// give 16, cut to 8.
	return std::clamp(cores / 2, 1, max_decoder_threads);
}

void ff_set_decoder_thread_cap(int threads)
{
	// Negative values are stored as 0, so they lift the cap too.
	thread_cap = threads > 0 ? threads : 0;
}

int ff_decoder_thread_count()
{
	// av_cpu_count counts the affinity mask, not the machine's cores.
	int count = ff_decoder_threads_for_cores(av_cpu_count());
	// The cap only ever lowers the count: on 8 cores the rule gives 4, so a cap of 2 yields 2 and
	// a cap of 6 still yields 4.
	int cap = thread_cap.load();
	return cap > 0 ? std::min(count, cap) : count;
}

// A fresh codec context for the stream.
static ff_codec_ptr make_codec_context(AVStream *stream, bool frame_threads)
{
	ff_codec_ptr context(avcodec_alloc_context3(nullptr));
	if (!context)
		return nullptr;
	if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0)
		return nullptr;
	// The codec parameters do not carry the stream's time base, and the decoder needs it to
	// interpret packet timestamps.
	context->pkt_timebase = stream->time_base;
	context->thread_count = ff_decoder_thread_count();
	// Frame threads decode several pictures at once and so delay output; slice threads split a
	// single picture and add no such delay.
	context->thread_type = frame_threads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;

	switch (context->codec_id) {
	case AV_CODEC_ID_PNG:
	case AV_CODEC_ID_TIFF:
	case AV_CODEC_ID_JPEG2000:
	case AV_CODEC_ID_WEBP:
		// Single pictures gain nothing from frame threads.
		context->thread_count = 1;
		break;
	default:
		break;
	}
	return context;
}

// True when the codec was opened on a hardware device. A failed open may
// leave the context unusable, so it is then replaced by a fresh one (which
// is none when that cannot be made).
static bool open_hardware_decoder(ff_codec_ptr *context, AVStream *stream, bool frame_threads,
				  AVDictionary **options, const char *input)
{
	const AVCodec *codec = avcodec_find_decoder((*context)->codec_id);
	if (!codec || !find_hardware_config(codec))
		return false;

	AVBufferRef *created = nullptr;
	int ret = av_hwdevice_ctx_create(&created, hardware_device_type, nullptr, nullptr, 0);
	ff_buffer_ptr device(created);
	if (ret >= 0) {
		// The codec context holds the device from here on.
		(*context)->hw_device_ctx = device.release();
		(*context)->get_format = hardware_get_format;
		ret = avcodec_open2(context->get(), codec, options);
		if (ret >= 0)
			return true;

		*context = make_codec_context(stream, frame_threads);
	}

	// Reached from either failure, with ret holding the error of the device creation or of the
	// open. The id comes from codec because *context may be null by now.
	ff_log(AV_LOG_WARNING, "no hardware decoder found for codec with id %d in %s (%s)\n",
	       (int)codec->id, input, ff_error_text(ret).text);
	return false;
}

static bool open_software_decoder(AVCodecContext *context, AVDictionary **options,
				  const char *input)
{
	const AVCodec *codec = nullptr;

	// The libvpx decoders also decode the alpha channel of WebM.
	if (context->codec_id == AV_CODEC_ID_VP8)
		codec = avcodec_find_decoder_by_name("libvpx");
	else if (context->codec_id == AV_CODEC_ID_VP9)
		codec = avcodec_find_decoder_by_name("libvpx-vp9");
	// Also the way out for VP8 and VP9 when FFmpeg was built without libvpx.
	if (!codec)
		codec = avcodec_find_decoder(context->codec_id);

	if (!codec) {
		ff_log(AV_LOG_WARNING, "no decoder found for codec with id %d in %s\n",
		       (int)context->codec_id, input);
		return false;
	}
	int ret = avcodec_open2(context, codec, options);
	if (ret < 0) {
		ff_log(AV_LOG_WARNING, "unable to open decoder with codec id %d in %s (%s)\n",
		       (int)context->codec_id, input, ff_error_text(ret).text);
		return false;
	}
	return true;
}

int ff_find_video_stream(const AVFormatContext *format_context)
{
	// Remembers the first candidate while the search for a default goes on. With a cover at 0, a
	// plain video at 1 and a default video at 2, the result is 2; without the default flag it is
	// 1.
	int first = -1;
	for (unsigned i = 0; i < format_context->nb_streams; i++) {
		const AVStream *stream = format_context->streams[i];
		if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
		    (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
			continue;
		if (stream->disposition & AV_DISPOSITION_DEFAULT)
			return int(i);
		if (first < 0)
			first = int(i);
	}
	return first;
}

bool open_stream_decoder(ff_demuxer *demuxer, AVStream *stream)
{
	ff_codec_ptr context = make_codec_context(stream, demuxer->options.frame_threads);
	if (!context)
		return false;

	AVDictionary *options = nullptr;
	bool hwaccel = false;
	if (demuxer->options.is_hw_decoding)
		hwaccel = open_hardware_decoder(&context, stream, demuxer->options.frame_threads,
						&options, demuxer->input.get());

	// The context is tested first because a failed hardware attempt may have left none. After a
	// successful one it is already open and must not be opened again.
	bool opened = context && (hwaccel || open_software_decoder(context.get(), &options,
								   demuxer->input.get()));
	// avcodec_open2 leaves the entries it did not recognise in the dictionary, so it is freed
	// whatever the outcome.
	av_dict_free(&options);

	if (!opened || !attach_stream_decoder(demuxer, context.get(), stream))
		return false;
	// The demuxer owns it now.
	context.release();
	return true;
}

bool attach_stream_decoder(ff_demuxer *demuxer, AVCodecContext *codec_context, AVStream *stream)
{
	ff_decoder **slot;
	ff_codec_ptr *owner;
	ff_callbacks *callbacks;
	const ff_demuxer_options &options = demuxer->options;
	uint32_t packet_bytes;
	int frame_slots;
	enum ff_sync_type sync;

	switch (codec_context->codec_type) {
	case AVMEDIA_TYPE_VIDEO:
		slot = &demuxer->video_decoder;
		owner = &demuxer->video_codec_context;
		callbacks = &demuxer->video_callbacks;
		packet_bytes = options.video_packet_queue_size;
		frame_slots = options.video_frame_queue_size;
		sync = FF_SYNC_VIDEO_MASTER;
		break;
	case AVMEDIA_TYPE_AUDIO:
		slot = &demuxer->audio_decoder;
		owner = &demuxer->audio_codec_context;
		callbacks = &demuxer->audio_callbacks;
		packet_bytes = options.audio_packet_queue_size;
		frame_slots = options.audio_frame_queue_size;
		sync = FF_SYNC_AUDIO_MASTER;
		break;
	default:
		return false;
	}

	// Nothing in the demuxer has changed up to here, so a false result so far leaves it as it was.
	ff_decoder *decoder = ff_decoder_init(codec_context, stream, packet_bytes, frame_slots);
	if (!decoder)
		return false;

	*slot = decoder;
	decoder->natural_sync_type = sync;
	decoder->callbacks = callbacks;
	decoder->sync = &demuxer->sync;
	decoder->unpaced = options.unpaced;
	// Microseconds to seconds: a lead_us of 250000 becomes 0.25. Unpaced playback has no lead.
	decoder->lead = options.unpaced ? 0.0 : (double)options.lead_us / 1000000.0;
	decoder->input = demuxer->input.get();

	// The client is asked once the decoder is filled in. On refusal the slot is cleared along with
	// the decoder, so the demuxer keeps no dangling pointer.
	if (!ff_callbacks_format(callbacks, codec_context)) {
		ff_decoder_free(decoder);
		*slot = nullptr;
		return false;
	}

	// Ownership passes as the very last step. On every false return the context is still the
	// caller's to free, so taking it any earlier would have two owners free it.
	owner->reset(codec_context);
	return true;
}
