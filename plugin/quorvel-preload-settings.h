#pragma once

// Preloading: the clip (and a separate matte file) decoded once into the
// module's clip store before it is needed, so that a switch decodes
// nothing. Off by default, so a saved scene collection plays from the file
// as before. The property sheet tells what the preloaded clip takes in
// memory.

#include "clip-store.h"

#include <obs.h>

#include <string>

// The sheet's note under the preload setting; a text, no setting.
inline constexpr const char *preload_note_property = "preloadNote";

void set_preload_defaults(obs_data_t *settings);
bool read_preload_setting(obs_data_t *settings);
// Adds the setting and its note (hidden until there is something to say).
void add_preload_properties(obs_properties_t *props);
// What the note says of a preloaded clip's store entry: loading, its
// memory (compact and raw), or that it plays from the file; empty for none.
std::string preload_note_text(const clip_store_entry *entry);
// Shows the note (hidden when text is empty) in a sheet that has it.
void show_preload_note(obs_properties_t *props, const std::string &text);
