// The names members had in the input archive, byte for byte, so that they leave under them.
#pragma once

#include <string>
#include <unordered_map>

namespace travik {

// A member name as the archive stored it, and whether it was marked as UTF-8. Without the mark
// the bytes may be in any code page; they are never converted.
struct StoredName {
    std::string bytes;
    bool utf8 = false;
};

// Stored names by the name their extracted file has under the destination, with "/" between
// folders ("xl/media/a.png" for a member stored as "xl\media\a.png").
using StoredNames = std::unordered_map<std::string, StoredName>;

}  // namespace travik
