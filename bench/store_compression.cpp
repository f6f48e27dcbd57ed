// Measures lossless compression of a clip's decoded pictures, as a store that
// keeps a clip's pictures in memory would hold them, and prints key<TAB>value
// lines (bench/run reads them):
//
//	bench_store_compression CLIP [--pictures N]
//	bench_store_compression CLIP --store
//
// With --store, the module's own clip store is measured instead: the clip
// is decoded once through the engine as fast as it goes (the reference),
// then filled into the store (the wall time from acquire to filled), and
// every stored picture read back with clip_store_read_picture into one
// reused frame on the pinned core, its thread CPU time per picture beside a
// plain copy of the same planes; the store's size over the raw planes'.
//
// The clip is decoded with one decoder thread; each picture's planes, exactly
// in the decoder's pixel format and rows packed without padding, are
// compressed one by one with each codec and level, decompressed and compared
// with the original bytes (a mismatch exits 1). Per codec: compressed size
// over raw size for the whole clip, and the median per picture of the
// compression's and the decompression's thread CPU time on one core, the
// decompression's wall time there, and its wall time with the planes spread
// over one thread per plane on as many cores; beside them a plain copy of
// the raw planes on that core (copy_ms), the floor of any decompression.
//
// The calling thread is pinned to the first CPU the process may run on; the
// workers of the parallel decompression to the next ones (it is skipped when
// the process has fewer CPUs than the picture has planes). Before each
// decompression its input and output are flushed from the caches: a playback
// thread reads pictures stored long before.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip-probe.h"
#include "clip-store.h"
#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "store-entry.h"

#include <lz4.h>
#include <pthread.h>
#include <sched.h>
#include <zstd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

enum class family { lz4, zstd };

struct codec {
	const char *name;
	family kind;
	int level; // LZ4's acceleration (0: LZ4_compress_default), Zstandard's level
};

// The fastest levels only: the store is filled while a clip loads and read
// on the playback thread.
const codec codecs[] = {
    {"lz4", family::lz4, 0},      {"lz4_fast1", family::lz4, 1}, {"lz4_fast8", family::lz4, 8},
    {"zstd1", family::zstd, 1},   {"zstd-1", family::zstd, -1},  {"zstd-3", family::zstd, -3},
    {"zstd-5", family::zstd, -5},
};
constexpr size_t codec_count = sizeof(codecs) / sizeof(codecs[0]);

[[noreturn]] void die(const std::string &message)
{
	std::fprintf(stderr, "bench_store_compression: %s\n", message.c_str());
	std::exit(1);
}

double thread_cpu_ms()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double wall_ms()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Drops the bytes from every cache level, so that a decompression reads
// and writes memory as it would for a picture stored long before.
void evict(const void *data, size_t size)
{
#if defined(__x86_64__) || defined(__i386__)
	auto *p = static_cast<const char *>(data);
	for (size_t i = 0; i < size; i += 64)
		_mm_clflush(p + i);
	_mm_mfence();
#else
	(void)data;
	(void)size;
#endif
}

// One thread's compression and decompression contexts, reused.
class codec_contexts {
      public:
	codec_contexts() : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx())
	{
		if (!cctx_ || !dctx_)
			die("cannot create Zstandard contexts");
	}
	~codec_contexts()
	{
		ZSTD_freeCCtx(cctx_);
		ZSTD_freeDCtx(dctx_);
	}
	codec_contexts(const codec_contexts &) = delete;
	codec_contexts &operator=(const codec_contexts &) = delete;

	// Returns the compressed size; dst is grown to the bound first.
	size_t compress(const codec &c, const std::vector<uint8_t> &src, std::vector<uint8_t> &dst);
	// Returns the decompressed size, or 0 on an error.
	size_t decompress(const codec &c, const uint8_t *src, size_t size, uint8_t *dst,
			  size_t capacity);

      private:
	ZSTD_CCtx *cctx_;
	ZSTD_DCtx *dctx_;
};

size_t codec_contexts::compress(const codec &c, const std::vector<uint8_t> &src,
				std::vector<uint8_t> &dst)
{
	auto *in = reinterpret_cast<const char *>(src.data());
	if (c.kind == family::lz4) {
		int n = int(src.size());
		dst.resize(size_t(LZ4_compressBound(n)));
		auto *out = reinterpret_cast<char *>(dst.data());
		int got = c.level == 0 ? LZ4_compress_default(in, out, n, int(dst.size()))
				       : LZ4_compress_fast(in, out, n, int(dst.size()), c.level);
		if (got <= 0)
			die(std::string(c.name) + ": compression failed");
		return size_t(got);
	}
	dst.resize(ZSTD_compressBound(src.size()));
	size_t got =
	    ZSTD_compressCCtx(cctx_, dst.data(), dst.size(), src.data(), src.size(), c.level);
	if (ZSTD_isError(got))
		die(std::string(c.name) + ": " + ZSTD_getErrorName(got));
	return got;
}

size_t codec_contexts::decompress(const codec &c, const uint8_t *src, size_t size, uint8_t *dst,
				  size_t capacity)
{
	if (c.kind == family::lz4) {
		int got =
		    LZ4_decompress_safe(reinterpret_cast<const char *>(src),
					reinterpret_cast<char *>(dst), int(size), int(capacity));
		return got < 0 ? 0 : size_t(got);
	}
	size_t got = ZSTD_decompressDCtx(dctx_, dst, capacity, src, size);
	return ZSTD_isError(got) ? 0 : got;
}

void pin_thread(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
		die("cannot pin a thread to CPU " + std::to_string(cpu));
}

std::vector<int> allowed_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		die("cannot read the process's CPUs");
	std::vector<int> cpus;
	for (int i = 0; i < CPU_SETSIZE; i++)
		if (CPU_ISSET(i, &set))
			cpus.push_back(i);
	return cpus;
}

// One picture's planes and, per codec, their compressed forms.
struct picture_store {
	std::vector<std::vector<uint8_t>> raw;                 // per plane, packed
	std::vector<std::vector<uint8_t>> out;                 // decompression's output
	std::vector<std::vector<uint8_t>> packed[codec_count]; // per codec, per plane
	std::vector<size_t> packed_size[codec_count];

	size_t planes() const { return raw.size(); }
};

// Decompresses the picture's plane p with codec c into out[p] and tells
// whether it gave back the exact bytes' count (compared later, untimed).
bool decompress_plane(codec_contexts &ctx, picture_store &s, size_t c, size_t p)
{
	auto &dst = s.out[p];
	size_t got = ctx.decompress(codecs[c], s.packed[c][p].data(), s.packed_size[c][p],
				    dst.data(), dst.size());
	return got == s.raw[p].size();
}

// Worker threads that each decompress one plane (planes 1..n-1; the caller
// takes plane 0), as a playback thread handing planes out would.
class plane_pool {
      public:
	plane_pool(const std::vector<int> &cpus, size_t workers);
	~plane_pool();
	plane_pool(const plane_pool &) = delete;
	plane_pool &operator=(const plane_pool &) = delete;

	// Decompresses every plane of s with codec c; false when one failed.
	bool decompress(codec_contexts &own, picture_store &s, size_t c);

      private:
	void run(size_t index, int cpu);

	std::mutex lock_;
	std::condition_variable wake_;
	std::condition_variable done_;
	uint64_t generation_ = 0;
	size_t pending_ = 0;
	bool failed_ = false;
	bool stop_ = false;
	picture_store *store_ = nullptr;
	size_t codec_ = 0;
	std::vector<std::thread> threads_;
};

plane_pool::plane_pool(const std::vector<int> &cpus, size_t workers)
{
	for (size_t i = 0; i < workers; i++)
		threads_.emplace_back([this, i, cpu = cpus[i + 1]] { run(i, cpu); });
}

plane_pool::~plane_pool()
{
	{
		std::lock_guard<std::mutex> hold(lock_);
		stop_ = true;
	}
	wake_.notify_all();
	for (auto &t : threads_)
		t.join();
}

void plane_pool::run(size_t index, int cpu)
{
	pin_thread(cpu);
	codec_contexts ctx;
	uint64_t seen = 0;
	std::unique_lock<std::mutex> hold(lock_);
	for (;;) {
		wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
		if (stop_)
			return;
		seen = generation_;
		picture_store *s = store_;
		size_t c = codec_;
		hold.unlock();
		bool ok = index + 1 >= s->planes() || decompress_plane(ctx, *s, c, index + 1);
		hold.lock();
		failed_ = failed_ || !ok;
		if (--pending_ == 0)
			done_.notify_one();
	}
}

bool plane_pool::decompress(codec_contexts &own, picture_store &s, size_t c)
{
	{
		std::lock_guard<std::mutex> hold(lock_);
		store_ = &s;
		codec_ = c;
		pending_ = threads_.size();
		failed_ = false;
		generation_++;
	}
	wake_.notify_all();
	bool ok = decompress_plane(own, s, c, 0);
	std::unique_lock<std::mutex> hold(lock_);
	done_.wait(hold, [&] { return pending_ == 0; });
	return ok && !failed_;
}

// Per codec, over the clip.
struct codec_result {
	uint64_t packed_bytes = 0;
	std::vector<double> compress_ms;
	std::vector<double> decompress_ms;
	std::vector<double> decompress_wall_ms;
	std::vector<double> parallel_wall_ms;
};

// Copies the frame's planes into s.raw, rows packed without padding.
void pack_planes(const AVFrame *frame, picture_store &s)
{
	auto fmt = AVPixelFormat(frame->format);
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
	int linesizes[4] = {};
	if (!desc || av_image_fill_linesizes(linesizes, fmt, frame->width) < 0)
		die("unsupported pixel format");
	int planes = av_pix_fmt_count_planes(fmt);
	s.raw.resize(size_t(planes));
	s.out.resize(size_t(planes));
	for (int p = 0; p < planes; p++) {
		bool chroma = p == 1 || p == 2;
		int rows =
		    chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
		size_t row = size_t(linesizes[p]);
		auto &raw = s.raw[size_t(p)];
		raw.resize(row * size_t(rows));
		for (int y = 0; y < rows; y++)
			std::memcpy(raw.data() + row * size_t(y),
				    frame->data[p] + ptrdiff_t(y) * frame->linesize[p], row);
		s.out[size_t(p)].resize(raw.size());
	}
}

// Poisons the output and flushes it and codec c's input from the caches.
void prepare_decompression(picture_store &s, size_t c)
{
	for (size_t p = 0; p < s.planes(); p++) {
		std::memset(s.out[p].data(), 0xa5, s.out[p].size());
		evict(s.out[p].data(), s.out[p].size());
		evict(s.packed[c][p].data(), s.packed_size[c][p]);
	}
}

void verify(const picture_store &s, size_t c, bool sizes_ok, const char *how)
{
	bool ok = sizes_ok;
	for (size_t p = 0; ok && p < s.planes(); p++)
		ok = std::memcmp(s.out[p].data(), s.raw[p].data(), s.raw[p].size()) == 0;
	if (!ok)
		die(std::string(codecs[c].name) + ": " + how +
		    " decompression did not give back the picture's bytes");
}

void compress_picture(codec_contexts &ctx, picture_store &s, size_t c, codec_result &r)
{
	s.packed[c].resize(s.planes());
	s.packed_size[c].resize(s.planes());
	double t0 = thread_cpu_ms();
	for (size_t p = 0; p < s.planes(); p++)
		s.packed_size[c][p] = ctx.compress(codecs[c], s.raw[p], s.packed[c][p]);
	r.compress_ms.push_back(thread_cpu_ms() - t0);
	for (size_t size : s.packed_size[c])
		r.packed_bytes += size;
}

void decompress_serial(codec_contexts &ctx, picture_store &s, size_t c, codec_result &r)
{
	prepare_decompression(s, c);
	bool ok = true;
	double w0 = wall_ms();
	double t0 = thread_cpu_ms();
	for (size_t p = 0; p < s.planes(); p++)
		ok = decompress_plane(ctx, s, c, p) && ok;
	double t1 = thread_cpu_ms();
	double w1 = wall_ms();
	r.decompress_ms.push_back(t1 - t0);
	r.decompress_wall_ms.push_back(w1 - w0);
	verify(s, c, ok, "one-core");
}

// What any decompression stands on: copying the raw planes from and to
// memory that no cache holds, on the same core.
double copy_picture(picture_store &s)
{
	for (size_t p = 0; p < s.planes(); p++) {
		std::memset(s.out[p].data(), 0xa5, s.out[p].size());
		evict(s.out[p].data(), s.out[p].size());
		evict(s.raw[p].data(), s.raw[p].size());
	}
	double t0 = thread_cpu_ms();
	for (size_t p = 0; p < s.planes(); p++)
		std::memcpy(s.out[p].data(), s.raw[p].data(), s.raw[p].size());
	double t = thread_cpu_ms() - t0;
	for (size_t p = 0; p < s.planes(); p++)
		if (std::memcmp(s.out[p].data(), s.raw[p].data(), s.raw[p].size()) != 0)
			die("the copy of a plane differs");
	return t;
}

void decompress_parallel(plane_pool &pool, codec_contexts &ctx, picture_store &s, size_t c,
			 codec_result &r)
{
	prepare_decompression(s, c);
	double w0 = wall_ms();
	bool ok = pool.decompress(ctx, s, c);
	r.parallel_wall_ms.push_back(wall_ms() - w0);
	verify(s, c, ok, "per-plane parallel");
}

// The clip's demuxer and its video decoder, one decoder thread.
struct clip_decoder {
	AVFormatContext *format = nullptr;
	AVCodecContext *decoder = nullptr;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	int stream = -1;
	bool draining = false;

	explicit clip_decoder(const char *path);
	~clip_decoder()
	{
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&decoder);
		avformat_close_input(&format);
	}
	clip_decoder(const clip_decoder &) = delete;
	clip_decoder &operator=(const clip_decoder &) = delete;

	// The next picture in frame, or false at the end.
	bool next();
};

clip_decoder::clip_decoder(const char *path)
{
	if (avformat_open_input(&format, path, nullptr, nullptr) < 0 ||
	    avformat_find_stream_info(format, nullptr) < 0)
		die(std::string("cannot open ") + path);
	stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (stream < 0)
		die("no video stream");
	AVCodecParameters *par = format->streams[stream]->codecpar;
	// FFmpeg's own VP9 decoder drops the alpha plane; libvpx decodes it.
	const AVCodec *codec =
	    par->codec_id == AV_CODEC_ID_VP9 ? avcodec_find_decoder_by_name("libvpx-vp9") : nullptr;
	if (!codec)
		codec = avcodec_find_decoder(par->codec_id);
	decoder = avcodec_alloc_context3(codec);
	if (!codec || !decoder || avcodec_parameters_to_context(decoder, par) < 0)
		die("no decoder");
	decoder->thread_count = 1;
	if (avcodec_open2(decoder, codec, nullptr) < 0)
		die("cannot open the decoder");
}

bool clip_decoder::next()
{
	for (;;) {
		int got = avcodec_receive_frame(decoder, frame);
		if (got == 0)
			return true;
		if (got == AVERROR_EOF)
			return false;
		if (got != AVERROR(EAGAIN))
			die("decoding failed");
		if (draining)
			return false;
		int read = av_read_frame(format, packet);
		if (read < 0) {
			draining = true;
			avcodec_send_packet(decoder, nullptr);
			continue;
		}
		if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) < 0)
			die("decoding failed");
		av_packet_unref(packet);
	}
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double> &v)
{
	return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void print_results(const codec_result (&results)[codec_count], uint64_t raw_bytes)
{
	for (size_t c = 0; c < codec_count; c++) {
		const codec_result &r = results[c];
		const char *n = codecs[c].name;
		std::printf("ratio.%s\t%.4f\n", n, double(r.packed_bytes) / double(raw_bytes));
		std::printf("compress_ms.%s\t%.3f\n", n, median(r.compress_ms));
		std::printf("decompress_ms.%s\t%.3f\n", n, median(r.decompress_ms));
		std::printf("decompress_max_ms.%s\t%.3f\n", n, maximum(r.decompress_ms));
		std::printf("decompress_wall_ms.%s\t%.3f\n", n, median(r.decompress_wall_ms));
		if (!r.parallel_wall_ms.empty())
			std::printf("parallel_wall_ms.%s\t%.3f\n", n, median(r.parallel_wall_ms));
	}
}

struct options {
	const char *clip = nullptr;
	long pictures = -1; // all
	bool store = false; // measure the module's clip store
};

options parse(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--pictures" && i + 1 < argc)
			o.pictures = std::strtol(argv[++i], nullptr, 10);
		else if (a == "--store")
			o.store = true;
		else if (!o.clip && a[0] != '-')
			o.clip = argv[i];
		else
			die("usage: bench_store_compression CLIP [--pictures N | --store]");
	}
	if (!o.clip)
		die("usage: bench_store_compression CLIP [--pictures N]");
	return o;
}

// The first picture's format (the decoder's frame is empty after the end).
struct picture_format {
	int format = AV_PIX_FMT_NONE;
	int width = 0;
	int height = 0;
};

void print_picture_format(const picture_format &f, size_t planes, long pictures, uint64_t raw_bytes)
{
	std::printf("pix_fmt\t%s\n", av_get_pix_fmt_name(AVPixelFormat(f.format)));
	std::printf("width\t%d\nheight\t%d\nplanes\t%zu\npictures\t%ld\n", f.width, f.height,
		    planes, pictures);
	std::printf("raw_mib_per_picture\t%.3f\n",
		    double(raw_bytes) / double(pictures) / 1048576.0);
}

// One playback of the clip through the engine, unpaced, as the store's
// fill plays it, its pictures dropped: the decode the fill stands on.
struct engine_decode {
	std::mutex lock;
	std::condition_variable over;
	bool ended = false;
	uint64_t pictures = 0; // the video refresh thread's until ended

	static bool count(ff_frame *frame, void *opaque)
	{
		auto *d = static_cast<engine_decode *>(opaque);
		d->pictures += frame && frame->frame;
		return true;
	}
	static void done(void *opaque)
	{
		auto *d = static_cast<engine_decode *>(opaque);
		std::lock_guard<std::mutex> hold(d->lock);
		d->ended = true;
		d->over.notify_all();
	}
};

// Wall milliseconds of the playback; its picture count in *pictures.
double decode_through_engine(const char *clip, bool whole, uint64_t *pictures)
{
	engine_decode d;
	ff_demuxer_ptr demuxer(ff_demuxer_create());
	if (!demuxer)
		die("cannot create a demuxer");
	ff_demuxer_set_callbacks(&demuxer->video_callbacks, engine_decode::count, nullptr, nullptr,
				 nullptr, nullptr, &d);
	ff_demuxer_options options;
	options.unpaced = true;
	options.frame_threads = whole;
	options.ended = engine_decode::done;
	options.ended_opaque = &d;
	double t0 = wall_ms();
	if (!ff_demuxer_open(demuxer.get(), clip, nullptr, options))
		die("cannot start a playback");
	{
		std::unique_lock<std::mutex> hold(d.lock);
		d.over.wait(hold, [&] { return d.ended; });
	}
	double t = wall_ms() - t0;
	demuxer.reset();
	*pictures = d.pictures;
	return t;
}

// The bytes of a frame's planes as the store lays them out (rows unpadded).
size_t plane_bytes(const AVFrame *frame, int p)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
	int rows =
	    p == 1 || p == 2 ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
	return size_t(frame->linesize[p]) * size_t(rows);
}

void evict_frame(const AVFrame *frame)
{
	for (int p = 0; p < 4 && frame->data[p]; p++)
		evict(frame->data[p], plane_bytes(frame, p));
}

// The copy of the frame's planes into another of the same shape, uncached
// as a read is: the floor of any decompression into it.
double copy_frame(const AVFrame *from, AVFrame *to)
{
	evict_frame(from);
	evict_frame(to);
	double t0 = thread_cpu_ms();
	for (int p = 0; p < 4 && from->data[p]; p++)
		std::memcpy(to->data[p], from->data[p], plane_bytes(from, p));
	return thread_cpu_ms() - t0;
}

int run_store(const options &o, const std::vector<int> &cpus)
{
	clip_probe probe = probe_clip(o.clip);
	if (probe.count <= 0)
		die(std::string("the probe cannot count ") + o.clip);
	store_fill_hints hints{uint64_t(probe.count), !probe.damaged};
	uint64_t decoded = 0;
	double decode_ms = decode_through_engine(o.clip, hints.whole, &decoded);

	// Filled before the pinning: the store's worker and the engine's
	// threads take the process's cores, as in the module.
	store_key key;
	if (!store_key_of(o.clip, &key))
		die("cannot read the clip's size and time");
	double t0 = wall_ms();
	store_ref entry = clip_store_acquire(key, hints);
	if (!entry || clip_store_wait(*entry, std::stop_token{}) != store_status::filled)
		die("the store did not fill");
	double fill_ms = wall_ms() - t0;
	size_t count = clip_store_picture_count(*entry);
	if (count != decoded)
		die("the store holds " + std::to_string(count) + " pictures, the engine decoded " +
		    std::to_string(decoded));

	pin_thread(cpus[0]);
	ff_frame_ptr frame(av_frame_alloc());
	ff_frame_ptr copy(av_frame_alloc());
	if (!frame || !copy || !clip_store_read_picture(*entry, 0, frame.get()))
		die("cannot read the first picture");
	copy->format = frame->format;
	copy->width = frame->width;
	copy->height = frame->height;
	if (av_frame_get_buffer(copy.get(), 1) < 0)
		die("cannot allocate a frame");
	std::vector<double> read_ms, copy_ms;
	for (size_t i = 0; i < count; i++) {
		const store_picture &stored = entry->pictures[i];
		evict_frame(frame.get());
		evict(stored.data.get(), stored.data_size);
		double r0 = thread_cpu_ms();
		bool ok = clip_store_read_picture(*entry, i, frame.get());
		read_ms.push_back(thread_cpu_ms() - r0);
		if (!ok)
			die("cannot read picture " + std::to_string(i));
		copy_ms.push_back(copy_frame(frame.get(), copy.get()));
	}
	store_size size = clip_store_size(*entry);
	std::printf("pix_fmt\t%s\nwidth\t%d\nheight\t%d\npictures\t%zu\n",
		    av_get_pix_fmt_name(AVPixelFormat(frame->format)), frame->width, frame->height,
		    count);
	std::printf("cpu\t%d\n", cpus[0]);
	std::printf("store.compact_mib\t%.3f\nstore.raw_mib\t%.3f\n",
		    double(size.compact) / 1048576.0, double(size.raw) / 1048576.0);
	std::printf("store.ratio\t%.4f\n", double(size.compact) / double(size.raw));
	std::printf("store.read_ms\t%.3f\nstore.read_max_ms\t%.3f\n", median(read_ms),
		    maximum(read_ms));
	std::printf("store.copy_ms\t%.3f\n", median(copy_ms));
	std::printf("store.fill_ms\t%.1f\nstore.decode_ms\t%.1f\n", fill_ms, decode_ms);
	entry.reset();
	clip_store_shutdown();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	std::vector<int> cpus = allowed_cpus();
	if (o.store)
		return run_store(o, cpus);
	pin_thread(cpus[0]);
	clip_decoder clip(o.clip);
	codec_contexts ctx;
	std::unique_ptr<plane_pool> pool;
	picture_store store;
	codec_result results[codec_count];
	std::vector<double> copy_ms;
	uint64_t raw_bytes = 0;
	long pictures = 0;
	picture_format first;
	while ((o.pictures < 0 || pictures < o.pictures) && clip.next()) {
		if (pictures == 0)
			first = {clip.frame->format, clip.frame->width, clip.frame->height};
		pack_planes(clip.frame, store);
		if (!pool && cpus.size() >= store.planes())
			pool = std::make_unique<plane_pool>(cpus, store.planes() - 1);
		for (const auto &plane : store.raw)
			raw_bytes += plane.size();
		for (size_t c = 0; c < codec_count; c++)
			compress_picture(ctx, store, c, results[c]);
		copy_ms.push_back(copy_picture(store));
		for (size_t c = 0; c < codec_count; c++) {
			decompress_serial(ctx, store, c, results[c]);
			if (pool)
				decompress_parallel(*pool, ctx, store, c, results[c]);
		}
		pictures++;
	}
	if (pictures == 0)
		die("the clip has no picture");
	print_picture_format(first, store.planes(), pictures, raw_bytes);
	std::printf("cpu\t%d\nparallel_cpus\t%zu\n", cpus[0], pool ? store.planes() : size_t(1));
	std::printf("copy_ms\t%.3f\n", median(copy_ms));
	print_results(results, raw_bytes);
	return 0;
}
