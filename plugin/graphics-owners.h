#pragma once

// Owners for the host's graphics objects. Each destroys what it holds inside
// the graphics context, entering it when the caller has not (the host's
// context can be entered again by the thread that holds it), so a record
// that holds them can be freed from any thread and nothing is left behind.

#include <obs-module.h>
#include <graphics/image-file.h>

#include <memory>
#include <utility>

struct gs_texture_destroyer {
	void operator()(gs_texture_t *texture) const
	{
		obs_enter_graphics();
		gs_texture_destroy(texture);
		obs_leave_graphics();
	}
};
using texture_ptr = std::unique_ptr<gs_texture_t, gs_texture_destroyer>;

struct gs_texrender_destroyer {
	void operator()(gs_texrender_t *texrender) const
	{
		obs_enter_graphics();
		gs_texrender_destroy(texrender);
		obs_leave_graphics();
	}
};
using texrender_ptr = std::unique_ptr<gs_texrender_t, gs_texrender_destroyer>;

// A picture file read into memory and its texture.
class image_file_owner {
      public:
	image_file_owner() = default;
	~image_file_owner() { reset(); }
	image_file_owner(const image_file_owner &) = delete;
	image_file_owner &operator=(const image_file_owner &) = delete;

	// Reads and decodes the file; no texture yet (any thread).
	void read(const char *path) { gs_image_file_init(&image, path); }
	// Makes the texture of what was read; inside the graphics context.
	void upload() { gs_image_file_init_texture(&image); }
	// Takes over what other holds, giving it what this held.
	void swap(image_file_owner &other) { std::swap(image, other.image); }
	void reset()
	{
		// Only a texture needs the graphics context.
		bool texture = image.texture != nullptr;
		if (texture)
			obs_enter_graphics();
		gs_image_file_free(&image);
		if (texture)
			obs_leave_graphics();
	}
	gs_texture_t *texture() const { return image.texture; }

      private:
	gs_image_file_t image = {};
};
