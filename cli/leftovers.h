// What killed runs of travik-cli left behind, cleared at the start of the next.
#pragma once

#include <filesystem>
#include <vector>

namespace travik::cli {

namespace fs = std::filesystem;

// Removes the run folders in the temporary folder whose runs have ended without removing them:
// only a folder whose lock no living process holds goes.
void remove_abandoned_run_folders(const fs::path& temp);

// Removes the claim files beside each output that no living job holds, with the half-written
// temporary files they guarded; a claim that is still held stays, and its job with it.
void remove_abandoned_claims(const std::vector<fs::path>& outputs);

}  // namespace travik::cli
