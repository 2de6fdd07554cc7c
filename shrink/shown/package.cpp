#include "shrink/shown/package.h"

#include <algorithm>
#include <stdexcept>

#include "shrink/platform.h"
#include "shrink/shown/parallel.h"
#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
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
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

class ContentTypesReader : public XmlHandler {
  public:
    ContentTypesReader(std::map<std::string, std::string>& defaults,
                       std::map<PartKey, std::string>& overrides)
        : defaults_(defaults), overrides_(overrides) {}
    void start(std::string_view name, const XmlAttributes& attributes) override {
        if (name == "ct:Default") {
            defaults_[ascii_lower(attributes.get("Extension"))] =
                ascii_lower(attributes.get("ContentType"));
        } else if (name == "ct:Override") {
            overrides_[part_key(attributes.get("PartName"))] =
                ascii_lower(attributes.get("ContentType"));
        }
    }
    void end(std::string_view) override {}

  private:
    std::map<std::string, std::string>& defaults_;
    std::map<PartKey, std::string>& overrides_;
};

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
    if (folder < MARK.size() || rels_part.compare(folder - MARK.size(), MARK.size(), MARK) != 0) {
        return std::nullopt;
    }
    const std::string base = rels_part.substr(0, folder - MARK.size());
    const std::string name =
        rels_part.substr(folder, rels_part.size() - folder - SUFFIX.size());
    return base + name;
}

std::optional<PartKey> resolve_target(const PartKey& source, std::string_view target) {
    target = target.substr(0, target.find('#'));
    const std::optional<std::string> decoded = percent_decoded(target);
    if (!decoded || decoded->empty() || decoded->find(':') != std::string::npos) {
        return std::nullopt;  // empty, broken, or a URI with a scheme
    }
    std::vector<std::string> segments;
    std::string joined = *decoded;
    if (joined.front() != '/') {
        const std::size_t slash = source.rfind('/');
        joined = (slash == std::string::npos ? "" : source.substr(0, slash + 1)) + joined;
    }
    std::size_t at = 0;
    while (at <= joined.size()) {
        std::size_t next = joined.find('/', at);
        if (next == std::string::npos) {
            next = joined.size();
        }
        const std::string segment = joined.substr(at, next - at);
        if (segment == "..") {
            if (segments.empty()) {
                return std::nullopt;
            }
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = next + 1;
    }
    std::string out;
    for (const std::string& segment : segments) {
        out += (out.empty() ? "" : "/") + segment;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return ascii_lower(out);
}

Package::Package(const fs::path& root, WorkerPool* pool) {
    // The name below root by plain text: tens of thousands of parts make path arithmetic slow.
    const std::size_t base = path_to_utf8(root).size();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // The entry's own type from the folder listing: no call per file, and a link is never
        // taken for a part.
        if (!it->is_symlink() && it->is_regular_file()) {
            std::string name = path_to_utf8(it->path());
            name.erase(0, std::min(base, name.size()));
            std::replace(name.begin(), name.end(), '\\', '/');
            files_.emplace(part_key(name), it->path());
        }
    }
    read_content_types();
    read_relationships(pool);
}

std::optional<fs::path> Package::file(const PartKey& part) const {
    const auto found = files_.find(part);
    if (found == files_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Package::content_type(const PartKey& part) const {
    if (const auto found = overrides_.find(part); found != overrides_.end()) {
        return found->second;
    }
    const std::size_t slash = part.rfind('/');
    const std::size_t dot = part.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    const auto found = defaults_.find(part.substr(dot + 1));
    return found == defaults_.end() ? std::string() : found->second;
}

void Package::read_content_types() {
    const std::optional<fs::path> path = file("[content_types].xml");
    if (!path) {
        throw std::runtime_error("no [Content_Types].xml");
    }
    ContentTypesReader reader(defaults_, overrides_);
    const std::string failure = read_xml_file(*path, reader);
    if (!failure.empty()) {
        throw std::runtime_error("[Content_Types].xml: " + failure);
    }
}

void Package::read_relationships(WorkerPool* pool) {
    struct Found {
        PartKey source;
        std::vector<Relationship> relationships;
        std::string failure;
    };
    std::vector<std::pair<PartKey, fs::path>> parts;
    for (const auto& [key, path] : files_) {
        if (std::optional<PartKey> source = rels_source(key)) {
            parts.emplace_back(std::move(*source), path);
        }
    }
    const std::vector<Found> found = read_side_by_side<Found>(
        parts, pool, [](const std::pair<PartKey, fs::path>& part) {
            Found out{part.first, {}, {}};
            RelationshipsReader reader(out.source, out.relationships);
            out.failure = read_xml_file(part.second, reader);
            return out;
        });
    for (const Found& part : found) {
        if (!part.failure.empty()) {
            unreadable_[part.source] = part.failure;
        } else if (!part.relationships.empty()) {
            relationships_[part.source] = part.relationships;
        }
    }
}

}  // namespace travik
