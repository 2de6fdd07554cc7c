#include "shrink/job.h"

namespace travik {}  // namespace travik
