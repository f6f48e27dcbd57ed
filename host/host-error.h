#pragma once

// How the host's start-up steps hand a reason back: through an optional
// string that the caller may leave null.

#include <string>

namespace quorvel_host {

inline void set_error(std::string *error, std::string text)
{
	if (error)
		*error = std::move(text);
}

} // namespace quorvel_host
