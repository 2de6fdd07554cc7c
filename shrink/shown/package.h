// The package structure of an extracted workbook: which file holds which part, what each part
// is (by its content type) and the relationships from each part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shrink/shown/xml_reader.h"

namespace travik {

namespace fs = std::filesystem;

class WorkerPool;

inline constexpr std::string_view DRAWING_TYPE =
    "application/vnd.openxmlformats-officedocument.drawing+xml";
inline constexpr std::string_view CHART_TYPE =
    "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
inline constexpr std::string_view CHART_DRAWING_TYPE =
    "application/vnd.openxmlformats-officedocument.drawingml.chartshapes+xml";
// Lower-cased, as the package's content types are compared.
inline constexpr std::string_view VML_TYPE =
    "application/vnd.openxmlformats-officedocument.vmldrawing";
inline constexpr std::string_view WORKSHEET_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
inline constexpr std::string_view MACRO_WORKSHEET_TYPE = "application/vnd.ms-excel.worksheet";

// A part name in the form used as a key: no leading "/", ASCII letters lower-cased (part names
// compare without regard to case), "/" between segments.
using PartKey = std::string;

struct Relationship {
    std::string id;
    PartKey target;  // resolved against the source part; internal targets only
};

// Relationships whose target stays inside the package, by source part, in no order.
using RelationshipMap = std::unordered_map<PartKey, std::vector<Relationship>>;

// Every part of a package, by its key.
using PartList = std::unordered_map<PartKey, PartSource>;

class Package {
  public:
    // Indexes the files under root (an extracted workbook). Throws std::runtime_error when the
    // content types cannot be read: then no part can be told from another.
    explicit Package(const fs::path& root, WorkerPool* pool = nullptr);
    // The same for parts known without listing the folders; the bytes they refer to must last
    // as long as the package is read.
    explicit Package(PartList parts, WorkerPool* pool = nullptr);

    // Where a part is read from; null when the package has no such part.
    const PartSource* file(const PartKey& part) const;
    // The content type of a part: its override, else the default of its extension; empty when
    // neither is declared. It lasts as long as the package.
    std::string_view content_type(const PartKey& part) const;
    const RelationshipMap& relationships() const { return relationships_; }
    // Relationship parts that could not be read, by the source part they belong to, with why.
    const std::map<PartKey, std::string>& unreadable() const { return unreadable_; }

  private:
    void list_files(const fs::path& root, WorkerPool* pool);
    void read_parts(WorkerPool* pool);
    std::string read_content_types(const PartSource& file);
    void read_relationships(WorkerPool* pool);

    // Each part's file as the system names it: tens of thousands of paths, so kept as their
    // text and made into a path only when a part is read.
    PartList files_;
    // Lower-cased content types, each once; the parts and extensions refer to them by number.
    std::vector<std::string> types_;
    std::unordered_map<std::string, std::uint32_t> defaults_;   // lower-cased extension
    std::unordered_map<PartKey, std::uint32_t> overrides_;
    RelationshipMap relationships_;
    std::map<PartKey, std::string> unreadable_;
};

// A member name as a part key.
PartKey part_key(std::string_view name);

// The part that a relationship part describes ("xl/_rels/workbook.xml.rels" gives
// "xl/workbook.xml", "_rels/.rels" gives ""); nothing when the name is not a relationship part.
std::optional<PartKey> rels_source(const PartKey& rels_part);

// A relationship target resolved against its source part: percent-escapes decoded, "." and ".."
// segments applied, a fragment dropped. Nothing when it leaves the package.
std::optional<PartKey> resolve_target(const PartKey& source, std::string_view target);

}  // namespace travik
