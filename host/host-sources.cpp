/*
 * Implements two libobs video inputs, one that draws a solid colour and one that draws a picture
 * file, both stretched to the host's base size. Each create callback allocates a state object,
 * reads the base size into it and calls the matching update directly, so the settings are in place
 * before the first render. libobs hands that pointer back to the other callbacks until destroy
 * frees it. Rendering only reads what update left behind.
 */
#include "host-sources.h"
#include "headless-host.h"

#include <graphics/image-file.h>
#include <util/base.h>

#include <new>
#include <string>

namespace quorvel_host {
namespace {

// Sources draw at the base size the host was started with, so a scene
// fills the output exactly.
void base_size(uint32_t *cx, uint32_t *cy)
{
	struct obs_video_info ovi = {};
	if (obs_get_video_info(&ovi)) {
		*cx = ovi.base_width;
		*cy = ovi.base_height;
	} else {
		*cx = *cy = 0;
	}
}

// The size is read once, in color_create, and update leaves it alone.
struct color_source {
	uint32_t argb = 0; // libobs runs update and render on its graphics thread
	uint32_t cx = 0;
	uint32_t cy = 0;
};

const char *color_get_name(void *)
{
	return "Host colour";
}

void color_update(void *data, obs_data_t *settings)
{
	// The cast keeps the low 32 bits, so 0xFF000000 arrives intact although libobs stores settings
	// as signed 64-bit integers.
	static_cast<color_source *>(data)->argb = uint32_t(obs_data_get_int(settings, "color"));
}

void *color_create(obs_data_t *settings, obs_source_t *)
{
	auto *color = new (std::nothrow) color_source{};
	if (!color)
		return nullptr;
	base_size(&color->cx, &color->cy);
	color_update(color, settings);
	return color;
}

void color_destroy(void *data)
{
	delete static_cast<color_source *>(data);
}

void color_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "color", 0xFF000000);
}

uint32_t color_width(void *data)
{
	return static_cast<color_source *>(data)->cx;
}

uint32_t color_height(void *data)
{
	return static_cast<color_source *>(data)->cy;
}

void color_render(void *data, gs_effect_t *)
{
	auto *color = static_cast<color_source *>(data);
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_effect_set_color(gs_effect_get_param_by_name(solid, "color"), color->argb);
	// With no texture to take a size from, the sprite needs an explicit width and height.
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, color->cx, color->cy);
}

struct image_source {
	gs_image_file_t image = {};
	uint32_t cx = 0;
	uint32_t cy = 0;
};

const char *image_get_name(void *)
{
	return "Host image";
}

void image_unload(image_source *image)
{
	// Freeing the picture destroys its texture, which needs the graphics context.
	obs_enter_graphics();
	gs_image_file_free(&image->image);
	obs_leave_graphics();
}

void image_update(void *data, obs_data_t *settings)
{
	auto *image = static_cast<image_source *>(data);
	std::string path = obs_data_get_string(settings, "path");
	// The old picture goes first, so an empty path or a failed load leaves nothing to draw rather
	// than the previous picture.
	image_unload(image);
	if (path.empty())
		return;
	// Decoding stays outside the graphics context; only the upload is inside.
	gs_image_file_init(&image->image, path.c_str());
	obs_enter_graphics();
	gs_image_file_init_texture(&image->image);
	obs_leave_graphics();
	if (!image->image.loaded || !image->image.texture)
		blog(LOG_WARNING, "host image: cannot load '%s'", path.c_str());
}

void *image_create(obs_data_t *settings, obs_source_t *)
{
	auto *image = new (std::nothrow) image_source{};
	if (!image)
		return nullptr;
	base_size(&image->cx, &image->cy);
	image_update(image, settings);
	return image;
}

void image_destroy(void *data)
{
	auto *image = static_cast<image_source *>(data);
	image_unload(image);
	delete image;
}

uint32_t image_width(void *data)
{
	return static_cast<image_source *>(data)->cx;
}

uint32_t image_height(void *data)
{
	return static_cast<image_source *>(data)->cy;
}

void image_render(void *data, gs_effect_t *)
{
	auto *image = static_cast<image_source *>(data);
	gs_texture_t *texture = image->image.texture;
	// Without a picture nothing is drawn, yet the source still reports its full size.
	if (!texture)
		return;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, image->cx, image->cy);
}

} // namespace

void register_host_sources()
{
	struct obs_source_info color = {};
	color.id = color_source_id;
	color.type = OBS_SOURCE_TYPE_INPUT;
	// Custom draw tells libobs that the render callback runs its own effect loop, so libobs does
	// not wrap the call in its default effect.
	color.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	color.get_name = color_get_name;
	color.create = color_create;
	color.destroy = color_destroy;
	color.update = color_update;
	color.get_defaults = color_defaults;
	color.get_width = color_width;
	color.get_height = color_height;
	color.video_render = color_render;
	obs_register_source(&color);

	// There are no defaults here: an unset path reads as an empty string, and image_update then
	// loads nothing.
	struct obs_source_info image = {};
	image.id = image_source_id;
	image.type = OBS_SOURCE_TYPE_INPUT;
	image.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	image.get_name = image_get_name;
	image.create = image_create;
	image.destroy = image_destroy;
	image.update = image_update;
	image.get_width = image_width;
	image.get_height = image_height;
	image.video_render = image_render;
	obs_register_source(&image);
}

bool host_image_loaded(obs_source_t *source)
{
	// The cast is unchecked, so source must be of the image type. The data pointer is null when
	// image_create failed.
	auto *image = static_cast<image_source *>(obs_obj_get_data(source));
	return image && image->image.loaded && image->image.texture;
}

} // namespace quorvel_host
