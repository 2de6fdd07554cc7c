// The size text of the summary.
#pragma once

#include <cstdint>
#include <string>

namespace travik {

// "0.00 B", "1.50 KB", ... "5120.00 GB".
std::string human_size(std::uint64_t bytes);

}  // namespace travik
