#pragma once

// The module's handle from the host and its locale texts. They live in the
// core, beside the code that shows them, so that the core links (and its
// tests run) without the module's entry points.

#include <obs-module.h>

// Set by the host through the module's entry before anything else runs.
extern obs_module_t *module_pointer;

// The text of key in the loaded locale (en-US beneath it); the key itself
// when no locale is loaded or the key is not there.
const char *module_text(const char *key);
// Loads the texts of locale over en-US, replacing those loaded before.
void module_text_load(const char *locale);
// Forgets the loaded texts.
void module_text_free(void);
