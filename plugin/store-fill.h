#pragma once

// Filling one clip store entry through the engine: an unpaced playback of
// the file whose frame callbacks compress each picture and keep each audio
// frame, waited for until it ends by itself or stop is requested. Called on
// the store's worker thread only.

#include "store-entry.h"

#include <stop_token>

// Fills the entry and sets its status (filled, or failed with one log line
// saying why); when stop is requested first, breaks off and sets failed
// without a log line. Whatever a failed fill took is given back.
void fill_store_entry(clip_store_entry *entry, std::stop_token stop);
