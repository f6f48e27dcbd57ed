// Uploading the picture due into the record's textures (see clip-upload.h).

#include "clip-upload.h"

#include "clip-convert.h"
#include "clip-runs.h"
#include "quorvel-transition.h"

#include <algorithm>

// The texture in the slot, made again when its size or format differs.
static gs_texture_t *fitting_texture(texture_ptr *slot, uint32_t width, uint32_t height,
				     gs_color_format format)
{
	gs_texture_t *texture = slot->get();
	if (!texture || gs_texture_get_width(texture) != width ||
	    gs_texture_get_height(texture) != height ||
	    gs_texture_get_color_format(texture) != format) {
		slot->reset();
		slot->reset(gs_texture_create(width, height, format, 1, nullptr, GS_DYNAMIC));
		texture = slot->get();
	}
	return texture;
}

// Writes one texture of a picture, made again when its shape differs; adds
// the bytes written to *bytes. None when it could not be made.
static gs_texture_t *upload_texture(texture_ptr *slot, const plane_texture &shape,
				    const uint8_t *data, int linesize, size_t *bytes)
{
	gs_texture_t *texture = fitting_texture(slot, shape.width, shape.height, shape.format);
	if (!texture)
		return nullptr;
	gs_texture_set_image(texture, data, uint32_t(linesize), false);
	*bytes += shape.row_bytes * shape.height;
	return texture;
}

// Uploads the picture's textures, at most the given number of them (a
// matte needs only its first), into the slots. The first texture stands
// for the picture; none when one could not be made.
static gs_texture_t *upload_picture(texture_ptr *slots, int most, const picture_data &picture,
				    size_t *bytes)
{
	if (!picture.planar) {
		const bgra_picture &bgra = picture.bgra;
		plane_texture shape;
		shape.width = uint32_t(bgra.width);
		shape.height = uint32_t(bgra.height);
		shape.format = GS_BGRA;
		shape.row_bytes = size_t(bgra.width) * 4;
		return upload_texture(&slots[0], shape, bgra.pixels.get(), bgra.linesize, bytes);
	}
	const plane_picture &planes = picture.planes;
	const AVFrame *frame = planes.frame.get();
	for (int i = 0; i < std::min(most, planes.format.planes); i++) {
		plane_texture shape =
		    plane_texture_of(planes.format, frame->width, frame->height, i);
		if (!upload_texture(&slots[i], shape, frame->data[i], frame->linesize[i], bytes))
			return nullptr;
	}
	return slots[0].get();
}

// Uploads the front picture's matte when it differs from the one drawn from
// (a matte that has ended is held, not uploaded again), into the texture
// not drawn from last.
static void upload_front_matte(quorvel_transition *tr, size_t *bytes)
{
	const std::shared_ptr<const picture_data> &matte = tr->front.matte;
	if (!matte || matte == tr->matte_front)
		return;
	tr->matte_set ^= 1;
	tr->matte_front =
	    upload_picture(&tr->matte_textures[tr->matte_set], 1, *matte, bytes) ? matte : nullptr;
}

gs_texture_t *front_matte_texture(quorvel_transition *tr)
{
	if (!tr->front.matte || tr->front.matte != tr->matte_front)
		return nullptr;
	return tr->matte_textures[tr->matte_set].get();
}

clip_upload upload_clip_picture(quorvel_transition *tr, uint64_t due, uint32_t cx, uint32_t cy)
{
	clip_upload result;
	bool take = false;
	{
		std::lock_guard lock(tr->runs.mutex);
		clip_player *player = tr->runs.current.get();
		if (player) {
			take = take_due_picture(player, due, &tr->front);
			result.ended = player->ended && player->queue.empty();
		}
	}
	if (take)
		tr->runs.room.notify_all();
	if (!take)
		return result;

	// Uploaded into the set not read last, so a texture is never written
	// while a draw may still read it. A clip that is the matte alone is
	// read only for its brightness, held in the first texture; any other
	// picture kept as planes is turned into RGBA at once where the output
	// would otherwise convert it more than once, or at more than its size.
	tr->upload_set ^= 1;
	bool mask = tr->matte.layout == matte_layout::mask;
	tr->clip_texture = upload_picture(tr->upload_textures[tr->upload_set], mask ? 1 : 4,
					  tr->front, &result.bytes);
	if (tr->clip_texture && tr->front.planar && !mask && converts_pictures(tr, cx, cy)) {
		tr->clip_texture = convert_front_picture(tr);
		result.converted = tr->clip_texture != nullptr;
	}
	upload_front_matte(tr, &result.bytes);
	// Counted whether or not the texture could be made.
	tr->frames_shown = tr->front.number;
	result.uploaded = true;
	return result;
}

bool holds_upload_textures(const quorvel_transition *tr)
{
	for (const texture_ptr *set : tr->upload_textures)
		if (set[0])
			return true;
	return tr->converted || tr->matte_textures[0] || tr->matte_textures[1] ||
	       tr->front.planar || tr->front.matte;
}

void release_upload_textures(quorvel_transition *tr)
{
	if (tr->clip_texture != tr->placeholder.texture())
		tr->clip_texture = nullptr;
	for (texture_ptr *set : tr->upload_textures)
		for (int i = 0; i < 4; i++)
			set[i].reset();
	tr->converted.reset();
	for (texture_ptr &matte : tr->matte_textures)
		matte.reset();
	tr->matte_front.reset();
	tr->front.matte.reset();
	// The picture drawn last gives the decoder its buffers back.
	drop_plane_picture(&tr->front.planes);
	tr->front.planar = false;
}
