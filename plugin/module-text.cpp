// The module's handle and its locale texts (see module-text.h).

#include "module-text.h"

obs_module_t *module_pointer = nullptr;

// Host threads look texts up while the property sheet is built; the host
// loads and frees the table only around those, on its own thread.
static lookup_t *module_lookup = nullptr;

const char *module_text(const char *key)
{
	const char *text = key;
	text_lookup_getstr(module_lookup, key, &text);
	return text;
}

void module_text_load(const char *locale)
{
	if (module_lookup)
		text_lookup_destroy(module_lookup);
	module_lookup = obs_module_load_locale(module_pointer, "en-US", locale);
}

void module_text_free(void)
{
	text_lookup_destroy(module_lookup);
	module_lookup = nullptr;
}
