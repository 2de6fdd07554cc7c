#include "shrink/archive.h"

namespace travik {}  // namespace travik
