/*
 * Builds the lookup tables of a package while it is constructed and answers queries from them
 * afterwards. The list of files comes first, either from walking the folders or from the caller,
 * because the later steps find their parts in it. The content types and the relationships are then
 * read through two small XML handlers. File names, declared names and relationship targets are all
 * brought to the same key form, which is what lets one be looked up by another.
 */
#include "shrink/shown/package.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "shrink/platform.h"
#include "shrink/shown/parallel.h"
#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

// Changes A to Z alone, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched.
void lower_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    lower_in_place(out);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the
        // size 3, so the whole text is refused.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        // Steps over the two digits, so a decoded "%" is not read as the start of another escape:
        // "%2541" gives "%41".
        i += 2;
    }
    return out;
}

// Content types are few and long, the parts that name one many: each type is kept once.
class ContentTypesReader : public XmlHandler {
  public:
    ContentTypesReader(std::vector<std::string>& types,
                       std::unordered_map<std::string, std::uint32_t>& defaults,
                       std::unordered_map<PartKey, std::uint32_t>& overrides)
        : types_(types), defaults_(defaults), overrides_(overrides) {}
    void start(std::string_view name, const XmlAttributes& attributes) override {
        if (name == "ct:Default") {
            // Assignment lets the last declaration of an extension win, and likewise for a part
            // name below.
            defaults_[ascii_lower(attributes.get("Extension"))] =
                type_id(attributes.get("ContentType"));
        } else if (name == "ct:Override") {
            overrides_[part_key(attributes.get("PartName"))] =
                type_id(attributes.get("ContentType"));
        }
    }
    void end(std::string_view) override {}

  private:
    // Gives the index of a type in types_, adding it when it is new. The size of types_ is offered
    // as the number before the type is added: with two types held, a new one gets 2 and lands at
    // types_[2], while a known one keeps its earlier number.
    std::uint32_t type_id(std::string_view type) {
        lowered_.assign(type);
        lower_in_place(lowered_);
        const auto [found, added] =
            ids_.try_emplace(lowered_, static_cast<std::uint32_t>(types_.size()));
        if (added) {
            types_.push_back(lowered_);
        }
        return found->second;
    }

    std::vector<std::string>& types_;
    std::unordered_map<std::string, std::uint32_t>& defaults_;
    std::unordered_map<PartKey, std::uint32_t>& overrides_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::string lowered_;
};

// Collects the internal relationships of one source part. A target that does not resolve is passed
// over without making the read fail. The source key and the output are held by reference and must
// outlive the reader.
class RelationshipsReader : public XmlHandler {
  public:
    RelationshipsReader(const PartKey& source, std::vector<Relationship>& out)
        : source_(source), out_(out) {}
    void start(std::string_view name, const XmlAttributes& attributes) override {
        if (name != "rel:Relationship" || attributes.get("TargetMode") == "External") {
            return;
        }
        if (std::optional<PartKey> target = resolve_target(source_, attributes.get("Target"))) {
            out_.push_back({std::string(attributes.get("Id")), std::move(*target)});
        }
    }
    void end(std::string_view) override {}

  private:
    const PartKey& source_;
    std::vector<Relationship>& out_;
};

}  // namespace

// Strips every leading "/", but leaves backslashes alone; list_folder turns those round before it
// calls this.
PartKey part_key(std::string_view name) {
    while (!name.empty() && name.front() == '/') {
        name.remove_prefix(1);
    }
    return ascii_lower(name);
}

std::optional<PartKey> rels_source(const PartKey& rels_part) {
    constexpr std::string_view MARK = "_rels/";
    constexpr std::string_view SUFFIX = ".rels";
    if (!rels_part.ends_with(SUFFIX)) {
        return std::nullopt;
    }
    const std::size_t slash = rels_part.rfind('/');
    const std::size_t folder = slash == std::string::npos ? 0 : slash + 1;
    // The match is exact in case, so the name must already be a key. For
    // "xl/_rels/workbook.xml.rels" folder is 9 and the six characters from 3 are compared with
    // "_rels/".
    if (folder < MARK.size() || rels_part.compare(folder - MARK.size(), MARK.size(), MARK) != 0) {
        return std::nullopt;
    }
    // What is left is "xl/" and "workbook.xml". The suffix holds no "/", so it lies wholly after
    // the last one and the length computed below cannot wrap under zero.
    const std::string base = rels_part.substr(0, folder - MARK.size());
    const std::string name =
        rels_part.substr(folder, rels_part.size() - folder - SUFFIX.size());
    return base + name;
}

namespace {

// Applies the segments of path to out (segments joined by "/"): "." and empty ones are passed
// over, ".." drops the last one. False when ".." finds nothing left to drop.
bool apply_segments(std::string_view path, std::string& out) {
    // With out at "xl/worksheets", the path "../drawings/drawing1.xml" takes it to "xl", then
    // "xl/drawings", then "xl/drawings/drawing1.xml".
    while (true) {
        const std::size_t next = path.find('/');
        const std::string_view segment = path.substr(0, next);
        if (segment == "..") {
            if (out.empty()) {
                return false;
            }
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (!segment.empty() && segment != ".") {
            if (!out.empty()) {
                out.push_back('/');
            }
            out.append(segment);
        }
        if (next == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(next + 1);
    }
}

}  // namespace

std::optional<PartKey> resolve_target(const PartKey& source, std::string_view target) {
    // The fragment is cut before decoding, so an escaped "#" (%23) stays part of the name. Without
    // a "#", find gives npos and the whole target is kept.
    target = target.substr(0, target.find('#'));
    const std::optional<std::string> decoded = percent_decoded(target);
    if (!decoded || decoded->empty() || decoded->find(':') != std::string::npos) {
        return std::nullopt;  // empty, broken, or a URI with a scheme
    }
    std::string out;
    out.reserve(source.size() + decoded->size());
    // A target with a leading "/" starts from the package root. Any other starts from the source's
    // folder, which is the root too when the source has no "/", as with the empty key of
    // "_rels/.rels".
    if (decoded->front() != '/') {
        const std::size_t slash = source.rfind('/');
        if (slash != std::string::npos &&
            !apply_segments(std::string_view(source).substr(0, slash), out)) {
            return std::nullopt;
        }
    }
    if (!apply_segments(*decoded, out) || out.empty()) {
        return std::nullopt;
    }
    lower_in_place(out);
    return out;
}

Package::Package(const fs::path& root, WorkerPool* pool) {
    list_files(root, pool);
    read_parts(pool);
}

Package::Package(PartList parts, WorkerPool* pool) : files_(std::move(parts)) {
    read_parts(pool);
}

void Package::read_parts(WorkerPool* pool) {
    const auto found = files_.find("[content_types].xml");
    if (found == files_.end()) {
        throw std::runtime_error("no [Content_Types].xml");
    }
    // The content types (one large part) are read beside the relationship parts (many small
    // ones): neither needs the other.
    std::string failure;
    TaskGroup group(pool);
    // The task fills types_, defaults_ and overrides_, while read_relationships fills
    // relationships_ and unreadable_. Both sides just read files_, so they need no lock as long as
    // neither starts to write what the other touches. The failure text belongs to the task until
    // the wait is over.
    group.submit([this, &failure, &file = found->second] { failure = read_content_types(file); });
    read_relationships(pool);
    group.wait(0);
    // Unreadable content types end the construction, whereas an unreadable relationship part is
    // merely noted in unreadable_.
    if (!failure.empty()) {
        throw std::runtime_error("[Content_Types].xml: " + failure);
    }
}

namespace {

// The name of file below root (base characters into it) in UTF-8.
template <typename Char>
void name_below(const std::basic_string<Char>& file, std::size_t base, std::string& out) {
    // Both assign and substr throw when the start is past the end, hence the bound. With
    // "/tmp/book" as root, base is 9 and "/tmp/book/xl/workbook.xml" leaves "/xl/workbook.xml";
    // part_key later drops the leading "/".
    const std::size_t from = std::min(base, file.size());
    if constexpr (std::is_same_v<Char, char>) {
        out.assign(file, from);  // the system's names are UTF-8
    } else {
        out = path_to_utf8(fs::path(file.substr(from)));
    }
}

// What one folder yields. A failure travels as a value, so list_files can rethrow it when it
// reaches that folder's turn.
struct Listed {
    std::vector<std::pair<PartKey, fs::path::string_type>> files;
    std::vector<fs::path> folders;
    std::exception_ptr failure;
};

// The files and the folders directly in folder. A link is neither: it is never taken for a part.
Listed list_folder(const fs::path& folder, std::size_t base) {
    Listed out;
    try {
        std::string name;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            // The entry's own type from the folder listing: no call per file.
            if (entry.is_symlink()) {
                continue;
            }
            // This test and the one for regular files follow links, so links have to be sorted out
            // before them.
            if (entry.is_directory()) {
                out.folders.push_back(entry.path());
                continue;
            }
            if (!entry.is_regular_file()) {
                continue;
            }
            // The name below root by plain text: path arithmetic per part would be slow.
            const fs::path::string_type& file = entry.path().native();
            name_below(file, base, name);
            // This also applies where a backslash is an ordinary character in file names: a file
            // named "xl\workbook.xml" gets the key "xl/workbook.xml".
            std::replace(name.begin(), name.end(), '\\', '/');
            out.files.emplace_back(part_key(name), file);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

}  // namespace

void Package::list_files(const fs::path& root, WorkerPool* pool) {
    const std::size_t base = root.native().size();
    // A level of folders at a time, side by side: a workbook of many sheets keeps tens of
    // thousands of parts in a few folders. Each level in the order a walk down the tree meets
    // it, so that of two names that differ only in case the same one is kept.
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        std::vector<Listed> listed = read_side_by_side<Listed>(
            folders, pool, [base](const fs::path& folder) { return list_folder(folder, base); });
        folders.clear();
        for (Listed& level : listed) {
            if (level.failure) {
                std::rethrow_exception(level.failure);
            }
            files_.reserve(files_.size() + level.files.size());
            for (auto& [key, file] : level.files) {
                // emplace leaves an existing entry alone, so the first file met under a key stays;
                // assigning through [] would keep the last instead.
                files_.emplace(std::move(key), PartSource{std::move(file), nullptr});
            }
            std::move(level.folders.begin(), level.folders.end(), std::back_inserter(folders));
        }
    }
}

// The pointer leads into files_, which does not change once the constructor is done.
const PartSource* Package::file(const PartKey& part) const {
    const auto found = files_.find(part);
    return found == files_.end() ? nullptr : &found->second;
}

std::string_view Package::content_type(const PartKey& part) const {
    if (const auto found = overrides_.find(part); found != overrides_.end()) {
        return types_[found->second];
    }
    const std::size_t slash = part.rfind('/');
    const std::size_t dot = part.rfind('.');
    // A dot before the last "/" belongs to a folder, so "xl/a.b/data" has no extension. In
    // "_rels/.rels" the dot at 6 follows the slash at 5, and the extension is "rels".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    const auto found = defaults_.find(part.substr(dot + 1));
    return found == defaults_.end() ? std::string_view() : std::string_view(types_[found->second]);
}

std::string Package::read_content_types(const PartSource& file) {
    ContentTypesReader reader(types_, defaults_, overrides_);
    return read_xml_part(file, reader);
}

void Package::read_relationships(WorkerPool* pool) {
    struct Part {
        PartKey source;
        // Points at the entry in files_, so nothing may be removed from that map while the parts
        // are read.
        const PartSource* file;
    };
    struct Found {
        std::vector<Relationship> relationships;
        std::string failure;
    };
    std::vector<Part> parts;
    for (const auto& [key, file] : files_) {
        if (std::optional<PartKey> source = rels_source(key)) {
            parts.push_back({std::move(*source), &file});
        }
    }
    // The parts at the package's root and the workbook's first: they relate to every sheet, and
    // should not be the last a worker takes.
    std::partition(parts.begin(), parts.end(), [](const Part& part) {
        // The empty source and "xl/workbook.xml" have fewer than two slashes and go first;
        // "xl/worksheets/sheet1.xml" has two and goes after them.
        return std::count(part.source.begin(), part.source.end(), '/') < 2;
    });
    // Each call has its own reader and its own Found, so the workers share nothing they write. The
    // results are matched to parts by index below, so parts must keep its order from here on.
    std::vector<Found> found = read_side_by_side<Found>(parts, pool, [](const Part& part) {
        Found out;
        RelationshipsReader reader(part.source, out.relationships);
        out.failure = read_xml_part(*part.file, reader);
        return out;
    });
    relationships_.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Relationships gathered before a failure are dropped, so a source never appears with half
        // its list. A part that was read but held none gets no entry at all: a source missing from
        // relationships_ may have failed, and unreadable_ tells which.
        if (!found[i].failure.empty()) {
            unreadable_[std::move(parts[i].source)] = std::move(found[i].failure);
        } else if (!found[i].relationships.empty()) {
            relationships_[std::move(parts[i].source)] = std::move(found[i].relationships);
        }
    }
}

}  // namespace travik
