// The clip probe: decodes the whole video stream once to count its pictures.

#include "clip-probe.h"

#include "quorvel-log.h"

#include "ff-demuxer.h"
#include "ff-owners.h"
#include "ff-stream-setup.h"

#include <obs-module.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A read that makes no progress for this long gives up, so a stalled
// network input cannot freeze the property sheet for ever.
constexpr int64_t stall_timeout_us = 5 * 1000000;
constexpr size_t cache_capacity = 16;

struct probe_io {
	int64_t last_progress;
	const std::atomic<bool> *abandon; // none: the probe runs to its end
};

bool abandoned(const probe_io &io)
{
	return io.abandon && io.abandon->load();
}

int probe_interrupt(void *opaque)
{
	auto *io = static_cast<probe_io *>(opaque);
	return abandoned(*io) || av_gettime_relative() - io->last_progress > stall_timeout_us;
}

struct file_key {
	std::string path;
	uintmax_t size;
	int64_t mtime_ns; // the file system's own precision (ns on Linux, 100 ns on Windows)

	bool operator==(const file_key &) const = default;
};

std::mutex cache_mutex;
std::list<std::pair<file_key, clip_probe>> cache; // guarded by cache_mutex, newest first

// A regular local file's size and modification time: a rewrite, even within
// the same second, gives a new key. Paths are UTF-8 on every system.
bool local_file_key(const char *path, file_key *key)
{
	namespace fs = std::filesystem;
	std::error_code error;
	fs::path file(std::u8string_view(reinterpret_cast<const char8_t *>(path)));
	if (!fs::is_regular_file(file, error))
		return false;
	uintmax_t size = fs::file_size(file, error);
	if (error)
		return false;
	fs::file_time_type mtime = fs::last_write_time(file, error);
	if (error)
		return false;
	key->path = path;
	key->size = size;
	key->mtime_ns =
	    std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
	return true;
}

// What one pass over the clip's video stream gathers.
struct probe_pass {
	int count = 0;
	bool damaged = false;
	// Each picture's timestamp, in the order decoded: presentation order,
	// the order a playback numbers them in.
	std::vector<int64_t> pts;
};

// Counts the pictures the codec has ready; notes their timestamps and any
// sign of damage.
void receive_pictures(AVCodecContext *codec, AVFrame *frame, probe_pass *pass)
{
	int ret;
	while ((ret = avcodec_receive_frame(codec, frame)) >= 0) {
		pass->count++;
		pass->pts.push_back(frame->best_effort_timestamp);
		if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
			pass->damaged = true;
		av_frame_unref(frame);
	}
	if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
		pass->damaged = true;
}

// Sends one packet (or the end of the stream) and counts what comes out.
void decode_packet(AVCodecContext *codec, const AVPacket *packet, AVFrame *frame, probe_pass *pass)
{
	int ret = avcodec_send_packet(codec, packet);
	if (ret == AVERROR(EAGAIN)) {
		receive_pictures(codec, frame, pass);
		ret = avcodec_send_packet(codec, packet);
	}
	if (ret < 0 && ret != AVERROR_EOF)
		pass->damaged = true;
	receive_pictures(codec, frame, pass);
}

clip_probe failed(probe_failure failure, std::string reason = {})
{
	clip_probe result;
	result.count = -1;
	result.failure = failure;
	result.reason = std::move(reason);
	return result;
}

// Logs a failure to read the clip (the text, the clip and FFmpeg's reason)
// and gives it as the probe's result. A count given up on is no failure of
// the clip: nothing is logged.
clip_probe log_failure(int level, const char *text, const char *path, int error,
		       probe_failure failure, const probe_io &io)
{
	if (abandoned(io))
		return failed(probe_failure::abandoned);
	char reason[AV_ERROR_MAX_STRING_SIZE] = "";
	av_strerror(error, reason, sizeof(reason));
	quorvel_log(level, "%s: %s (%s)", text, path, reason);
	return failed(failure, reason);
}

// One pass over the clip. Frame threads make counting much faster, but
// around damaged data a frame-threaded decoder puts out fewer pictures than
// a plain one; such a clip is counted again without them (see probe_clip).
clip_probe decode_probe(const char *path, bool frame_threads, bool *damaged,
			const std::atomic<bool> *abandon)
{
	ff_engine_init_once();

	probe_io io = {av_gettime_relative(), abandon};
	AVFormatContext *raw = avformat_alloc_context();
	if (raw) {
		raw->interrupt_callback.callback = probe_interrupt;
		raw->interrupt_callback.opaque = &io;
	}
	// On failure avformat_open_input frees the context it was given.
	int ret = raw ? avformat_open_input(&raw, path, nullptr, nullptr) : AVERROR(ENOMEM);
	if (ret != 0)
		return log_failure(LOG_WARNING, "Couldn't open quorvel video file", path, ret,
				   probe_failure::not_opened, io);
	ff_input_ptr format(raw);

	ret = avformat_find_stream_info(format.get(), nullptr);
	if (ret < 0)
		return log_failure(LOG_WARNING, "Couldn't find quorvel video stream information",
				   path, ret, probe_failure::no_stream_info, io);

	int index = ff_find_video_stream(format.get());
	if (index < 0) {
		quorvel_log(LOG_WARNING, "Quorvel video file has no video stream: %s", path);
		return failed(probe_failure::no_video);
	}
	AVStream *stream = format->streams[index];

	const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
	if (!decoder) {
		const char *name = avcodec_get_name(stream->codecpar->codec_id);
		quorvel_log(LOG_WARNING, "Unsupported codec of quorvel video: %s (%s)", path, name);
		return failed(probe_failure::unsupported_codec, name);
	}

	ff_codec_ptr codec(avcodec_alloc_context3(decoder));
	ret =
	    codec ? avcodec_parameters_to_context(codec.get(), stream->codecpar) : AVERROR(ENOMEM);
	if (ret < 0)
		return log_failure(LOG_ERROR, "Couldn't copy codec context of quorvel video", path,
				   ret, probe_failure::no_decoder, io);
	codec->pkt_timebase = stream->time_base;
	// Counting needs every picture but not its finest detail: frame threads
	// and no loop filter leave the count exact. As many threads as a
	// playback's decoder (half the cores), so a probe leaves the host the
	// other half.
	codec->thread_count = ff_decoder_thread_count();
	codec->thread_type = frame_threads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
	codec->skip_loop_filter = AVDISCARD_ALL;
	ret = avcodec_open2(codec.get(), decoder, nullptr);
	if (ret < 0)
		return log_failure(LOG_ERROR, "Couldn't open codec of quorvel video", path, ret,
				   probe_failure::no_decoder, io);

	for (unsigned i = 0; i < format->nb_streams; i++) {
		if (int(i) != index)
			format->streams[i]->discard = AVDISCARD_ALL;
	}

	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	if (!packet || !frame)
		return log_failure(
		    LOG_ERROR, "Couldn't allocate a packet and a picture to probe quorvel video",
		    path, AVERROR(ENOMEM), probe_failure::no_decoder, io);

	probe_pass pass;
	while (!abandoned(io)) {
		io.last_progress = av_gettime_relative();
		ret = av_read_frame(format.get(), packet.get());
		if (ret < 0) {
			if (ret != AVERROR_EOF)
				pass.damaged = true;
			break;
		}
		if (packet->stream_index == index)
			decode_packet(codec.get(), packet.get(), frame.get(), &pass);
		av_packet_unref(packet.get());
	}
	if (abandoned(io))
		return failed(probe_failure::abandoned);
	// Drain: pictures held back for reordering are pictures of the clip.
	decode_packet(codec.get(), nullptr, frame.get(), &pass);
	*damaged = pass.damaged;

	clip_probe result;
	result.count = pass.count;
	result.frame_rate = stream->avg_frame_rate;
	result.schedule = schedule_of_clip(pass.pts, stream->time_base, stream->avg_frame_rate);
	if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
		result.stream_duration_ms =
		    av_rescale_q(stream->duration, stream->time_base, {1, 1000});
	result.orientation = stream_orientation(stream);
	return result;
}

} // namespace

clip_probe probe_clip(const char *path, const std::atomic<bool> *abandon)
{
	if (!path)
		return clip_probe{};

	file_key key;
	bool cacheable = local_file_key(path, &key);
	if (cacheable) {
		std::lock_guard lock(cache_mutex);
		for (auto it = cache.begin(); it != cache.end(); ++it) {
			if (it->first == key) {
				cache.splice(cache.begin(), cache, it);
				return it->second;
			}
		}
	}

	bool damaged = false;
	clip_probe result = decode_probe(path, true, &damaged, abandon);
	if (damaged && result.count >= 0) {
		// Count a damaged clip as a plain decoder (and the playback) sees it.
		bool again = false;
		result = decode_probe(path, false, &again, abandon);
		result.damaged = true;
	}

	// Only a clip that could be read is remembered; failures are probed
	// (and reported) again.
	if (cacheable && result.count >= 0) {
		file_key after;
		if (local_file_key(path, &after) && after == key) {
			std::lock_guard lock(cache_mutex);
			cache.emplace_front(key, result);
			if (cache.size() > cache_capacity)
				cache.pop_back();
		}
	}
	return result;
}

int count_clip_frames(const char *path)
{
	return probe_clip(path).count;
}

int64_t clip_duration_ms(uint64_t frame_count, const clip_probe &probe)
{
	// A clip of variable rate lasts until its last picture has ended.
	if (probe.schedule)
		return schedule_length_ms(*probe.schedule);
	if (probe.frame_rate.num > 0 && probe.frame_rate.den > 0) {
		// This order of operations is what fixes the truncation: 201
		// pictures at 25/1 give 8039 ms.
		double ms =
		    double(frame_count) / probe.frame_rate.num * probe.frame_rate.den * 1000.0;
		return int64_t(ms);
	}
	return probe.stream_duration_ms > 0 ? probe.stream_duration_ms : -1;
}

void clip_probe_cache_clear()
{
	std::lock_guard lock(cache_mutex);
	cache.clear();
}
