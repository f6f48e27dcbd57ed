// Plays one clip through the engine, converting every presented picture to
// BGRA, and prints how well the pictures kept to their presentation times
// as JSON:
//
//	bench_engine_playback CLIP [--hw] [--planes]
//
// With --planes each picture is taken as the transition takes it: a format
// that uploads as planes is only referenced (the effect converts it),
// any other is converted to BGRA.
//
// The presentation error of a picture is |actual - scheduled|, scheduled
// being the first picture's wall time plus (pts - first pts). CPU time is
// the whole process's (all engine threads), per presented picture.

#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "picture-converter.h"
#include "picture-planes.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

namespace {

struct presented {
	int64_t wall; // av_gettime() on arrival in the callback
	double pts;
};

struct player {
	std::mutex mutex;
	std::condition_variable ended_signal;
	bool ended = false;              // guarded by mutex
	bool has_video = false;          // guarded by mutex
	int decoder_threads = 0;         // guarded by mutex: the video decoder's thread count
	std::vector<presented> pictures; // guarded by mutex

	// Used on the video refresh thread only: the module's converter, and
	// the picture kept for the plane path.
	bool planes = false; // set before playback
	picture_converter conv;
	bgra_picture bgra;
	plane_picture kept;
	bool conversion_failed = false;
	size_t on_planes = 0; // pictures taken on the plane path
	// The decoder's first picture: its format and the bytes of its planes.
	int pixel_format = AV_PIX_FMT_NONE;
	int plane_bytes = 0;
};

// Takes the picture as the transition does: planes kept where the format
// uploads as planes (with --planes), else converted to BGRA.
bool take_picture(player *p, const AVFrame *picture)
{
	if (p->pixel_format == AV_PIX_FMT_NONE) {
		p->pixel_format = picture->format;
		p->plane_bytes = av_image_get_buffer_size(AVPixelFormat(picture->format),
							  picture->width, picture->height, 1);
	}
	plane_format format = p->planes ? plane_format_for(picture) : plane_format{};
	if (format.layout == plane_layout::none)
		return convert_picture(&p->conv, picture, &p->bgra);
	p->on_planes++;
	return keep_plane_picture(picture, format, &p->kept);
}

bool on_frame(ff_frame *frame, void *opaque)
{
	auto *p = (player *)opaque;
	int64_t arrival = av_gettime();

	if (!frame)
		return true;

	if (!take_picture(p, frame->frame))
		p->conversion_failed = true;

	std::lock_guard<std::mutex> lock(p->mutex);
	p->pictures.push_back({arrival, frame->pts});
	return true;
}

// The playback's ended notice: after the last picture, or at once for an
// input without a playable stream.
void on_ended(void *opaque)
{
	auto *p = (player *)opaque;
	std::lock_guard<std::mutex> lock(p->mutex);
	p->ended = true;
	p->ended_signal.notify_all();
}

bool on_format(AVCodecContext *context, void *opaque)
{
	auto *p = (player *)opaque;
	std::lock_guard<std::mutex> lock(p->mutex);
	p->has_video = true;
	p->decoder_threads = context->thread_count;
	return true;
}

double cpu_seconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
	       (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// The 99th percentile by nearest rank is the maximum below 100 samples.
constexpr size_t min_samples_for_p99 = 100;

double percentile(std::vector<double> sorted, double fraction)
{
	if (sorted.empty())
		return 0.0;
	std::sort(sorted.begin(), sorted.end());
	size_t index = (size_t)std::ceil(fraction * (double)sorted.size());
	if (index > 0)
		index--;
	return sorted[std::min(index, sorted.size() - 1)];
}

std::string number(double v)
{
	char text[32];
	snprintf(text, sizeof(text), "%.3f", v);
	return text;
}

// Plays the clip to its end; false when it could not be opened. cpu
// receives the process's CPU time and open_time the wall time of the open.
bool play(const char *clip, bool hw, player *p, double *cpu, int64_t *open_time)
{
	ff_demuxer_ptr demuxer(ff_demuxer_create());
	if (!demuxer)
		return false;
	ff_demuxer_options options;
	options.is_hw_decoding = hw;
	options.ended = on_ended;
	options.ended_opaque = p;
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, on_frame, on_format, nullptr, nullptr,
				 nullptr, p);

	double cpu_start = cpu_seconds();
	*open_time = av_gettime();
	if (!ff_demuxer_open(demuxer.get(), clip, nullptr, options))
		return false;
	{
		std::unique_lock<std::mutex> lock(p->mutex);
		p->ended_signal.wait(lock, [p] { return p->ended; });
	}
	*cpu = cpu_seconds() - cpu_start;
	return true;
}

// How the pictures kept to their schedule, in milliseconds.
struct schedule_errors {
	std::vector<double> error_ms;  // |actual - scheduled| per picture
	std::vector<double> jitter_ms; // the error less the median signed error
	double typical_ms = 0.0;       // the median signed error
};

schedule_errors schedule_errors_of(const std::vector<presented> &pictures)
{
	schedule_errors e;
	std::vector<double> signed_ms;
	for (const presented &picture : pictures) {
		double scheduled = (double)pictures[0].wall + (picture.pts - pictures[0].pts) * 1e6;
		signed_ms.push_back(((double)picture.wall - scheduled) / 1000.0);
		e.error_ms.push_back(std::fabs(signed_ms.back()));
	}
	// The error less its typical (median) part: how much single pictures
	// stray from an evenly kept schedule.
	e.typical_ms = percentile(signed_ms, 0.5);
	for (double error : signed_ms)
		e.jitter_ms.push_back(std::fabs(error - e.typical_ms));
	return e;
}

void print_report(const char *clip, bool hw, const player &p, double cpu, int64_t open_time)
{
	const std::vector<presented> &pictures = p.pictures;
	schedule_errors e = schedule_errors_of(pictures);
	double first_ms = pictures.empty() ? -1.0 : (double)(pictures[0].wall - open_time) / 1000.0;
	double span_s = pictures.size() < 2
			    ? 0.0
			    : (double)(pictures.back().wall - pictures.front().wall) / 1e6;

	printf("{\n");
	printf("  \"clip\": \"%s\",\n", clip);
	printf("  \"hardware_requested\": %s,\n", hw ? "true" : "false");
	printf("  \"pictures_presented\": %zu,\n", pictures.size());
	printf("  \"conversion_failed\": %s,\n", p.conversion_failed ? "true" : "false");
	const char *format = av_get_pix_fmt_name(AVPixelFormat(p.pixel_format));
	printf("  \"pixel_format\": \"%s\",\n", format ? format : "none");
	printf("  \"decoder_plane_bytes\": %d,\n", p.plane_bytes);
	printf("  \"pictures_on_planes\": %zu,\n", p.on_planes);
	printf("  \"decoder_threads\": %d,\n", p.decoder_threads);
	// A p99 only where there are enough pictures for one (null otherwise).
	bool p99 = pictures.size() >= min_samples_for_p99;
	printf("  \"presentation_error_ms\": {\"p50\": %.3f, \"p99\": %s, \"max\": %.3f},\n",
	       percentile(e.error_ms, 0.50),
	       p99 ? number(percentile(e.error_ms, 0.99)).c_str() : "null",
	       percentile(e.error_ms, 1.0));
	printf("  \"jitter_around_median_ms\": {\"median_error\": %.3f, \"p50\": %.3f, "
	       "\"p99\": %s, \"max\": %.3f},\n",
	       e.typical_ms, percentile(e.jitter_ms, 0.50),
	       p99 ? number(percentile(e.jitter_ms, 0.99)).c_str() : "null",
	       percentile(e.jitter_ms, 1.0));
	printf("  \"first_picture_latency_ms\": %.3f,\n", first_ms);
	printf("  \"presentation_span_s\": %.3f,\n", span_s);
	printf("  \"cpu_ms_per_picture\": %.3f\n",
	       pictures.empty() ? 0.0 : cpu * 1000.0 / (double)pictures.size());
	printf("}\n");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s CLIP [--hw] [--planes]\n", argv[0]);
		return 2;
	}
	const char *clip = argv[1];
	bool hw = false;
	player p;
	for (int i = 2; i < argc; i++) {
		if (strcmp(argv[i], "--hw") == 0) {
			hw = true;
		} else if (strcmp(argv[i], "--planes") == 0) {
			p.planes = true;
		} else {
			fprintf(stderr, "unknown option %s\n", argv[i]);
			return 2;
		}
	}

	av_log_set_level(AV_LOG_ERROR);

	double cpu = 0.0;
	int64_t open_time = 0;
	if (!play(clip, hw, &p, &cpu, &open_time))
		return 1;
	print_report(clip, hw, p, cpu, open_time);
	return p.pictures.empty() || p.conversion_failed ? 1 : 0;
}
