// What a container holds, as a reply names it.
#pragma once

#include <optional>
#include <string>

namespace qv5 {

// The codec the container at `path` holds: the domain of its codec id
// ("log", "qcolumnar"), "raw" for the raw fallback written where the asked
// codec did not pay, "bundle" for a bundle, or the domain a framed stream
// file's header names; nullopt for a file that is none of these. Read from
// the file, so that what a reply names is what was written, never what was
// asked.
std::optional<std::string> written_codec(const std::string& path);

}  // namespace qv5
