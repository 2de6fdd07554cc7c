// The parts the shown-size scan reads, kept in memory as the input is extracted, and the place of
// every part: the scan then needs neither a listing of the extracted folders nor those files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/shown/package.h"

namespace travik {

namespace fs = std::filesystem;

class KeptParts {
  public:
    // A part larger than part_limit, or one that no longer fits in total_limit with those kept
    // before it, is read from its file.
    static constexpr std::size_t PART_LIMIT = std::size_t{4} << 20;
    static constexpr std::size_t TOTAL_LIMIT = std::size_t{64} << 20;
    explicit KeptParts(std::size_t part_limit = PART_LIMIT, std::size_t total_limit = TOTAL_LIMIT);

    // Called as the extraction's watch is.
    void planned(const std::vector<PlacedMember>& members);
    KeptBytes* keep(std::size_t position);
    void extracted(std::size_t position);

    // Every file the extraction wrote, by part key (of names that differ only in case, the
    // first in the archive), with the bytes of those kept whole. The bytes stay with this object.
    PartList parts() const;
    std::size_t kept_bytes() const { return total_; }

  private:
    struct Planned {
        PartKey key;
        fs::path::string_type file;
        bool wanted = false;
        std::unique_ptr<KeptBytes> kept;
        bool whole = false;  // kept, and the member passed the test
    };
    std::size_t part_limit_;
    std::size_t total_limit_;
    std::size_t total_ = 0;       // bytes of the members kept whole or being kept
    std::vector<Planned> files_;  // by plan position; folders have an empty file
};

// Whether the shown-size scan reads the part of that key (a drawing, chart, VML drawing,
// worksheet, relationship part or the content types).
bool scan_reads(const PartKey& key);

}  // namespace travik
