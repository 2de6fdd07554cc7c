// Streamed reading of untrusted XML parts: no DTD, no entities, bounded depth and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace travik {

namespace fs = std::filesystem;

// Element and attribute names arrive as "prefix:local" with a fixed prefix per namespace,
// whatever prefix the part itself declares (and the same prefix for a namespace's transitional
// and strict spellings): "xdr", "a", "r", "c", "cdr", "mc", "v", "o", "x", "s" (spreadsheet
// main), "rel" (package relationships), "ct" (content types). Names in other namespaces get
// "?:"; names without a namespace are bare.
struct XmlAttribute {
    std::string_view name;
    std::string_view value;
};

class XmlAttributes {
  public:
    explicit XmlAttributes(const std::vector<XmlAttribute>& list) : list_(list) {}
    // The value of the named attribute; empty when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    const std::vector<XmlAttribute>& all() const { return list_; }

  private:
    const std::vector<XmlAttribute>& list_;
};

class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual void end(std::string_view name) = 0;
    // Character data of the current element, in pieces; only when wants_text() said so for it.
    virtual void text(std::string_view) {}
    virtual bool wants_text() const { return false; }
    // Set to true to end reading early, successfully (the rest of the part is not needed).
    bool stop = false;
};

struct XmlLimits {
    std::size_t max_depth = 128;
    std::uint64_t max_elements = 20'000'000;
    std::uint64_t max_bytes = std::uint64_t{1} << 31;
    std::size_t max_attributes = 256;
    std::size_t max_text = 64;  // characters of text per element that wants it
};

// Reads the XML in data, or in the file at path, calling handler for each element. Returns an
// empty text when the part was read (or the handler stopped it), else why it could not be.
// Handlers may throw XmlRefused to give up with a reason.
std::string read_xml(std::string_view data, XmlHandler& handler, const XmlLimits& limits = {});
std::string read_xml_file(const fs::path& path, XmlHandler& handler, const XmlLimits& limits = {});
// The same for a file named as the system spells it (a path's native()): tens of thousands of
// parts are opened without making a path of each.
std::string read_xml_file(const fs::path::string_type& file, XmlHandler& handler,
                          const XmlLimits& limits = {});

// A part to read: its bytes when they were kept in memory as the workbook was extracted, else
// its file as the system names it.
struct PartSource {
    fs::path::string_type file;
    const std::string* bytes = nullptr;
};
// read_xml on the kept bytes, else read_xml_file on the file: the same limits either way.
std::string read_xml_part(const PartSource& part, XmlHandler& handler,
                          const XmlLimits& limits = {});

struct XmlRefused {
    std::string reason;
};

// The names of the open elements, outermost first. Names keep their storage from one element to
// the next, so a reader allocates only as deep as the part goes. A view it returns lasts until
// the next push.
class ElementPath {
  public:
    void push(std::string_view name) {
        if (depth_ == names_.size()) {
            names_.emplace_back(name);
        } else {
            names_[depth_].assign(name);
        }
        ++depth_;
    }
    void pop() {
        if (depth_ > 0) {
            --depth_;
        }
    }
    std::size_t depth() const { return depth_; }
    // The name levels up from the current element (0: itself, 1: its parent); empty above.
    std::string_view up(std::size_t levels) const {
        return levels < depth_ ? std::string_view(names_[depth_ - 1 - levels]) : std::string_view();
    }

  private:
    std::vector<std::string> names_;
    std::size_t depth_ = 0;
};

}  // namespace travik
