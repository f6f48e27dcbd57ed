// One stored picture's compression (see store-picture.h).

#include "store-picture.h"

#include "picture-planes.h"
#include "quorvel-log.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <lz4.h>

#include <cstring>
#include <new>

// Measured to decompress as fast as LZ4's default and to compress a third
// faster, for 5 to 10% more bytes.
static constexpr int lz4_acceleration = 8;

// The planes to keep: the picture's own when the effect takes them, else
// the picture converted to BGRA in the packer's buffer.
struct plane_source {
	int format = AV_PIX_FMT_NONE;
	const uint8_t *data[4] = {};
	int linesize[4] = {};
};

static bool convert_to_bgra(store_packer *packer, const AVFrame *picture, plane_source *source)
{
	bgra_layout layout = bgra_layout_of(picture->width, picture->height);
	if (layout.linesize == 0)
		return false;
	if (packer->bgra_capacity < layout.size) {
		packer->bgra.reset(static_cast<uint8_t *>(av_malloc(layout.size)));
		packer->bgra_capacity = packer->bgra ? layout.size : 0;
		if (!packer->bgra)
			return false;
	}
	if (!convert_picture_into(&packer->converter, picture, packer->bgra.get(), layout.linesize))
		return false;
	source->format = AV_PIX_FMT_BGRA;
	source->data[0] = packer->bgra.get();
	source->linesize[0] = layout.linesize;
	return true;
}

static bool planes_to_keep(store_packer *packer, const AVFrame *picture, plane_source *source)
{
	if (plane_format_for(picture).layout == plane_layout::none)
		return convert_to_bgra(packer, picture, source);
	source->format = picture->format;
	for (int i = 0; i < 4; i++) {
		source->data[i] = picture->data[i];
		source->linesize[i] = picture->linesize[i];
	}
	return true;
}

// The unpadded geometry of every plane; false for a format FFmpeg cannot
// lay out at this size, or a plane too large for LZ4.
static bool plane_geometry(int format, int width, int height, store_picture *out)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(format));
	int planes = av_pix_fmt_count_planes(AVPixelFormat(format));
	if (!desc || planes <= 0 || planes > 4)
		return false;
	for (int i = 0; i < planes; i++) {
		int row_bytes = av_image_get_linesize(AVPixelFormat(format), width, i);
		bool chroma = i == 1 || i == 2;
		int rows = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
		if (row_bytes <= 0 || rows <= 0 ||
		    uint64_t(row_bytes) * uint64_t(rows) > uint64_t(LZ4_MAX_INPUT_SIZE))
			return false;
		out->plane[i].row_bytes = size_t(row_bytes);
		out->plane[i].rows = size_t(rows);
	}
	out->planes = planes;
	return true;
}

// The plane's rows one after the other: the picture's own memory when it
// has no padding, else gathered into the packer's buffer.
static const uint8_t *unpadded_rows(store_packer *packer, const plane_source &source, int i,
				    const store_plane &plane)
{
	if (source.linesize[i] == int(plane.row_bytes))
		return source.data[i];
	packer->rows.resize(plane.row_bytes * plane.rows);
	for (size_t y = 0; y < plane.rows; y++)
		std::memcpy(packer->rows.data() + y * plane.row_bytes,
			    source.data[i] + ptrdiff_t(y) * source.linesize[i], plane.row_bytes);
	return packer->rows.data();
}

// Compresses every plane into the packer's buffer; false when LZ4 fails.
static bool compress_planes(store_packer *packer, const plane_source &source, store_picture *out)
{
	size_t bound = 0;
	for (int i = 0; i < out->planes; i++)
		bound +=
		    size_t(LZ4_compressBound(int(out->plane[i].row_bytes * out->plane[i].rows)));
	packer->packed.resize(bound);
	size_t offset = 0;
	for (int i = 0; i < out->planes; i++) {
		store_plane &plane = out->plane[i];
		int raw = int(plane.row_bytes * plane.rows);
		const uint8_t *rows = unpadded_rows(packer, source, i, plane);
		auto *dst = reinterpret_cast<char *>(packer->packed.data() + offset);
		int got = LZ4_compress_fast(reinterpret_cast<const char *>(rows), dst, raw,
					    LZ4_compressBound(raw), lz4_acceleration);
		if (got <= 0)
			return false;
		// Noise grows a little under LZ4; kept as it is, it also reads back
		// as a plain copy.
		plane.as_is = got >= raw;
		if (plane.as_is) {
			std::memcpy(dst, rows, size_t(raw));
			got = raw;
		}
		plane.offset = offset;
		plane.packed = size_t(got);
		offset += size_t(got);
	}
	out->data.reset(new (std::nothrow) uint8_t[offset ? offset : 1]);
	if (!out->data)
		return false;
	std::memcpy(out->data.get(), packer->packed.data(), offset);
	out->data_size = offset;
	return true;
}

static void keep_properties(const AVFrame *picture, store_picture *out)
{
	out->width = picture->width;
	out->height = picture->height;
	out->color_range = picture->color_range;
	out->colorspace = picture->colorspace;
	out->color_primaries = picture->color_primaries;
	out->color_trc = picture->color_trc;
	out->chroma_location = picture->chroma_location;
	out->sample_aspect_ratio = picture->sample_aspect_ratio;
	out->pts = picture->pts;
	out->best_effort_timestamp = picture->best_effort_timestamp;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 0, 0)
	out->duration = picture->duration;
#else
	out->duration = picture->pkt_duration;
#endif
}

// The BGRA the scaler made is full-range RGB, whatever the picture was.
static void mark_converted(store_picture *out)
{
	out->color_range = AVCOL_RANGE_JPEG;
	out->colorspace = AVCOL_SPC_RGB;
	out->chroma_location = AVCHROMA_LOC_UNSPECIFIED;
}

bool pack_store_picture(store_packer *packer, const AVFrame *picture, store_picture *out)
{
	plane_source source;
	bool ok = false;
	try {
		ok = planes_to_keep(packer, picture, &source) &&
		     plane_geometry(source.format, picture->width, picture->height, out) &&
		     compress_planes(packer, source, out);
	} catch (const std::bad_alloc &) {
		ok = false;
	}
	if (!ok) {
		quorvel_log(LOG_ERROR, "unable to keep a decoded %dx%d picture of format %d",
			    picture->width, picture->height, picture->format);
		return false;
	}
	out->format = source.format;
	keep_properties(picture, out);
	if (source.format != picture->format)
		mark_converted(out);
	return true;
}

// The frame's buffers to decompress into: its own when they fit, else new
// ones with rows unpadded (the planes then decompress straight into them).
static bool frame_for(const store_picture &picture, AVFrame *frame)
{
	if (frame->buf[0] && av_frame_is_writable(frame) && frame->format == picture.format &&
	    frame->width == picture.width && frame->height == picture.height)
		return true;
	av_frame_unref(frame);
	frame->format = picture.format;
	frame->width = picture.width;
	frame->height = picture.height;
	return av_frame_get_buffer(frame, 1) == 0;
}

// The plane's rows, unpadded, into dst (raw bytes).
static bool expand_plane(const store_picture &picture, const store_plane &plane, uint8_t *dst,
			 int raw)
{
	const uint8_t *src = picture.data.get() + plane.offset;
	if (plane.as_is) {
		std::memcpy(dst, src, size_t(raw));
		return true;
	}
	return LZ4_decompress_safe(reinterpret_cast<const char *>(src),
				   reinterpret_cast<char *>(dst), int(plane.packed), raw) == raw;
}

static bool decompress_plane(const store_picture &picture, int i, AVFrame *frame)
{
	const store_plane &plane = picture.plane[i];
	int raw = int(plane.row_bytes * plane.rows);
	if (frame->linesize[i] == int(plane.row_bytes))
		return expand_plane(picture, plane, frame->data[i], raw);
	// A frame of the caller's with padded rows.
	thread_local std::vector<uint8_t> rows;
	rows.resize(size_t(raw));
	if (!expand_plane(picture, plane, rows.data(), raw))
		return false;
	for (size_t y = 0; y < plane.rows; y++)
		std::memcpy(frame->data[i] + ptrdiff_t(y) * frame->linesize[i],
			    rows.data() + y * plane.row_bytes, plane.row_bytes);
	return true;
}

static void set_properties(const store_picture &picture, AVFrame *frame)
{
	frame->color_range = AVColorRange(picture.color_range);
	frame->colorspace = AVColorSpace(picture.colorspace);
	frame->color_primaries = AVColorPrimaries(picture.color_primaries);
	frame->color_trc = AVColorTransferCharacteristic(picture.color_trc);
	frame->chroma_location = AVChromaLocation(picture.chroma_location);
	frame->sample_aspect_ratio = picture.sample_aspect_ratio;
	frame->pts = picture.pts;
	frame->best_effort_timestamp = picture.best_effort_timestamp;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 0, 0)
	frame->duration = picture.duration;
#else
	frame->pkt_duration = picture.duration;
#endif
}

bool unpack_store_picture(const store_picture &picture, AVFrame *frame)
{
	bool ok = false;
	try {
		ok = frame_for(picture, frame);
		for (int i = 0; ok && i < picture.planes; i++)
			ok = decompress_plane(picture, i, frame);
	} catch (const std::bad_alloc &) {
		ok = false;
	}
	if (!ok) {
		quorvel_log(LOG_ERROR, "unable to read a stored %dx%d picture", picture.width,
			    picture.height);
		return false;
	}
	set_properties(picture, frame);
	return true;
}

uint64_t store_picture_compact_bytes(const store_picture &picture)
{
	return sizeof(store_picture) + picture.data_size;
}

uint64_t store_picture_raw_bytes(const store_picture &picture)
{
	uint64_t bytes = 0;
	for (int i = 0; i < picture.planes; i++)
		bytes += uint64_t(picture.plane[i].row_bytes) * picture.plane[i].rows;
	return bytes;
}
