// Cheap trial encodes after the ordinary pass: each picture made smaller twice from its original
// (shrink-on-load keeps a JPEG's cheap) and encoded as a pass would, so that the size model
// knows how its bytes fall with its scale.
#pragma once

#include <filesystem>

#include "shrink/target/model.h"

namespace travik {

namespace fs = std::filesystem;

// The scales of the trials, as shares of each picture's size in the pass.
inline constexpr double TRIAL_SCALES[] = {0.7, 0.45};
// Larger originals get no trial: decoding them is no longer cheap.
inline constexpr std::int64_t TRIAL_MAX_PIXELS = std::int64_t{40} * 1000 * 1000;

// Adds trial points to the pictures of pass (the ordinary one), made from the workbook at input,
// encoding into scratch on up to threads threads. A picture that cannot be tried gets none.
void add_trials(PassSample& pass, const fs::path& input, const fs::path& scratch,
                unsigned threads);

}  // namespace travik
