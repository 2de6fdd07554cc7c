// Trial encodes after the ordinary pass: each picture made smaller from its original at the size
// a pass would give it (shrink-on-load keeps a JPEG's cheap) and encoded as a pass would, so
// that the size model knows its bytes there without a full pass.
#pragma once

#include <filesystem>
#include <span>

#include "shrink/target/model.h"

namespace travik {

namespace fs = std::filesystem;

// Larger originals get no trial: decoding them is no longer cheap.
inline constexpr std::int64_t TRIAL_MAX_PIXELS = std::int64_t{40} * 1000 * 1000;

// Adds trial points to the pictures of pass (the ordinary one): each picture encoded from the
// workbook at input at the size a pass at each of factors would write (model::size_at), and the
// PNG, BMP and TIFF pictures also at lossless_factors' (their bytes jump with the size, a JPEG's
// and a WebP's follow a smooth curve), unless it has that size already; into scratch on up to
// threads threads. A picture that cannot be tried gets none.
void add_trials(PassSample& pass, const SizeModel& model, std::span<const double> factors,
                std::span<const double> lossless_factors, const fs::path& input,
                const fs::path& scratch, unsigned threads);

}  // namespace travik
