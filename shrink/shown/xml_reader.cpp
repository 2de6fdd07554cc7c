/*
 * Feeds XML to expat in pieces and passes its events to an XmlHandler, within the given limits. A
 * Reader takes a kept parser, installs the callbacks with a ParseState as their shared data, and
 * hands the parser back when destroyed. The callbacks rewrite names to fixed prefixes, enforce the
 * limits and turn exceptions into a stored reason. The read functions loop until the Reader says
 * it is over, then return that reason, which is empty on success.
 */
#include "shrink/shown/xml_reader.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "shrink/platform.h"
#include "shrink/shown/part_file.h"
#include "shrink/shown/parser_shelf.h"

namespace travik {

namespace {

// One row of the name table; several URIs may map to the same prefix.
struct Namespace {
    std::string_view uri;
    std::string_view prefix;
};

// Transitional and strict spellings share a prefix, so that the readers match one name.
constexpr std::array<Namespace, 24> NAMESPACES = {{
    {"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing", "xdr"},
    {"http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing", "xdr"},
    {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
    {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
    {"http://schemas.openxmlformats.org/drawingml/2006/chart", "c"},
    {"http://purl.oclc.org/ooxml/drawingml/chart", "c"},
    {"http://schemas.openxmlformats.org/drawingml/2006/chartDrawing", "cdr"},
    {"http://purl.oclc.org/ooxml/drawingml/chartDrawing", "cdr"},
    {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
    {"urn:schemas-microsoft-com:vml", "v"},
    {"urn:schemas-microsoft-com:office:office", "o"},
    {"urn:schemas-microsoft-com:office:excel", "x"},
    {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", "s"},
    {"http://purl.oclc.org/ooxml/spreadsheetml/main", "s"},
    {"http://schemas.openxmlformats.org/package/2006/relationships", "rel"},
    {"http://schemas.openxmlformats.org/package/2006/content-types", "ct"},
    {"http://schemas.microsoft.com/office/drawing/2010/main", "a14"},
    {"http://schemas.microsoft.com/office/drawing/2014/main", "a16"},
    {"http://schemas.microsoft.com/office/drawing/2010/chartDrawing", "cdr14"},
    {"http://schemas.openxmlformats.org/drawingml/2006/picture", "pic"},
    {"http://purl.oclc.org/ooxml/drawingml/picture", "pic"},
    {"http://schemas.microsoft.com/office/excel/2006/main", "xm"},
}};

// "uri<sep>local" as "prefix:local" into out.
void canonical_name(const char* raw, std::string& out) {
    const std::string_view name(raw);
    // A name without the separator belongs to no namespace and is passed on bare. Otherwise the
    // strict drawing URI followed by "blip", for example, becomes "a:blip".
    const std::size_t cut = name.find(NS_SEPARATOR);
    out.clear();
    if (cut == std::string_view::npos) {
        out.assign(name);
        return;
    }
    const std::string_view uri = name.substr(0, cut);
    // Stays in place for a URI missing from the table, so that a foreign element cannot be
    // mistaken for a known one with the same local name.
    std::string_view prefix = "?";
    for (const Namespace& ns : NAMESPACES) {
        if (ns.uri == uri) {
            prefix = ns.prefix;
            break;
        }
    }
    out.append(prefix).append(":").append(name.substr(cut + 1));
}

// What the callbacks share during one reading. The buffers are references into the scratch storage
// kept with the parser, so that storage must outlive this object.
struct ParseState {
    explicit ParseState(NameScratch& kept) : scratch(kept) {}

    XML_Parser parser = nullptr;
    XmlHandler* handler = nullptr;
    const XmlLimits* limits = nullptr;
    std::string failure;
    std::size_t depth = 0;
    std::uint64_t elements = 0;
    std::size_t text_taken = 0;
    // Has to be declared before the references below: members are initialised in declaration
    // order, and those bind to parts of it.
    NameScratch& scratch;
    std::string& name = scratch.name;
    std::vector<std::string>& attribute_names = scratch.attribute_names;
    std::vector<XmlAttribute>& attributes = scratch.attributes;

    void refuse(std::string reason) {
        // The first reason wins, because expat may still deliver a few callbacks after being
        // stopped and a later one must not hide the cause.
        if (failure.empty()) {
            failure = std::move(reason);
        }
        // XML_FALSE makes the stop final: the running parse call returns an error status, which
        // ended() then interprets.
        XML_StopParser(parser, XML_FALSE);
    }
};

// Runs one call of the handler: its refusal or failure ends reading with the reason (nothing may
// unwind through the C parser), and so does its request to stop.
template <typename Call>
void call_handler(ParseState& state, Call call) {
    try {
        call();
    } catch (const XmlRefused& refused) {
        // XmlRefused does not derive from std::exception, so it needs a catch of its own.
        state.refuse(refused.reason);
    } catch (const std::exception& failure) {
        state.refuse(failure.what());
    }
    // A requested stop stores no failure, which is how ended() tells it from an error.
    if (state.handler->stop) {
        XML_StopParser(state.parser, XML_FALSE);
    }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* state = static_cast<ParseState*>(data);
    // Counted before the check, so that the depth also stays balanced if the end of a refused
    // element is still reported.
    if (++state->depth > state->limits->max_depth) {
        state->refuse("elements nested too deeply");
        return;
    }
    // Named once: the element's end is given the same name.
    std::string& own = state->scratch.open_name(state->depth);
    canonical_name(name, own);
    if (++state->elements > state->limits->max_elements) {
        state->refuse("too many elements");
        return;
    }
    std::size_t count = 0;
    // Expat passes names and values alternately in one array closed by a null, so two attributes
    // fill four slots before it.
    while (atts[2 * count] != nullptr) {
        ++count;
    }
    if (count > state->limits->max_attributes) {
        state->refuse("too many attributes");
        return;
    }
    // Grown before any view is taken: enlarging the vector later could move the strings that the
    // entries in attributes point to. It is not shrunk, so the strings' storage serves later
    // elements.
    if (state->attribute_names.size() < count) {
        state->attribute_names.resize(count);
    }
    state->attributes.clear();
    for (std::size_t i = 0; i < count; ++i) {
        canonical_name(atts[2 * i], state->attribute_names[i]);
        // The value is a view of expat's own memory, valid only during this callback; a handler
        // must copy what it wants to keep, as VmlReader does with the id.
        state->attributes.push_back({state->attribute_names[i], atts[2 * i + 1]});
    }
    // The count restarts at every start tag, so it covers the text delivered since the latest one.
    state->text_taken = 0;
    call_handler(*state, [state, &own] {
        state->handler->start(own, XmlAttributes(state->attributes));
    });
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* state = static_cast<ParseState*>(data);
    // The closing element's own depth, taken before the count drops, since open names are stored
    // by depth.
    const std::size_t depth = state->depth--;
    const std::string* own = &state->name;
    // An element refused for its depth never got a stored name, so its name is worked out again in
    // the spare string.
    if (depth >= 1 && depth <= state->limits->max_depth) {
        own = &state->scratch.open_name(depth);  // named when it started
    } else {
        canonical_name(name, state->name);
    }
    call_handler(*state, [state, own] { state->handler->end(*own); });
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ParseState*>(data);
    // Asked before counting, so text nobody wants may be of any length.
    if (!state->handler->wants_text()) {
        return;
    }
    state->text_taken += static_cast<std::size_t>(length);
    // Expat may split one text into several pieces, so the sum is checked: with a limit of 64,
    // pieces of 40 and 30 bytes are refused at the second, after the first was delivered.
    if (state->text_taken > state->limits->max_text) {
        state->refuse("element text too long");
        return;
    }
    call_handler(*state, [state, text, length] {
        state->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
    });
}

// A document type declaration is where entities are defined; no part of a workbook needs one.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<ParseState*>(data)->refuse("document type declarations are not allowed");
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<ParseState*>(data)->refuse("entity declarations are not allowed");
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
    // An error status makes expat abandon the parse instead of going on without the entity.
    return XML_STATUS_ERROR;
}

// Ties one parser to one reading. Expat holds the address of state_, so an object of this class
// must not be copied or moved.
class Reader {
  public:
    Reader(XmlHandler& handler, const XmlLimits& limits)
        : kept_(take_parser()), state_(kept_->scratch) {
        state_.parser = kept_->parser.get();
        state_.handler = &handler;
        state_.limits = &limits;
        XML_SetUserData(state_.parser, &state_);
        XML_SetElementHandler(state_.parser, on_start, on_end);
        XML_SetCharacterDataHandler(state_.parser, on_text);
        XML_SetStartDoctypeDeclHandler(state_.parser, on_doctype);
        XML_SetEntityDeclHandler(state_.parser, on_entity);
        XML_SetExternalEntityRefHandler(state_.parser, on_external_entity);
        XML_SetParamEntityParsing(state_.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Reader() { give_back_parser(std::move(kept_)); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False once reading is over, successfully or not.
    bool feed(const char* data, std::size_t size, bool last) {
        // The size fits an int because read_xml passes at most CHUNK bytes at a time.
        return ended(XML_Parse(state_.parser, data, static_cast<int>(size),
                               last ? XML_TRUE : XML_FALSE),
                     last);
    }
    // Room for size bytes inside the parser, to be read into and then fed with feed_buffer:
    // the bytes are not copied once more.
    char* buffer(std::size_t size) {
        void* room = XML_GetBuffer(state_.parser, static_cast<int>(size));
        // Thrown outside any expat callback, so it travels as a normal exception to the catch in
        // read_xml_file.
        if (room == nullptr) {
            throw XmlRefused{"no memory for the XML reader"};
        }
        return static_cast<char*>(room);
    }
    // Must follow a call of buffer(), with no more bytes than were asked for there.
    bool feed_buffer(std::size_t size, bool last) {
        return ended(XML_ParseBuffer(state_.parser, static_cast<int>(size),
                                     last ? XML_TRUE : XML_FALSE),
                     last);
    }
    std::string failure() const { return state_.failure; }

  private:
    bool ended(XML_Status status, bool last) {
        if (status == XML_STATUS_OK) {
            // Success on the last piece means the document is complete, so there is nothing more
            // to feed.
            return !last;
        }
        // An error status also results from a refusal or a requested stop. Expat's message and
        // line are used only when neither explains it.
        if (state_.failure.empty() && !state_.handler->stop) {
            state_.failure = std::string(XML_ErrorString(XML_GetErrorCode(state_.parser))) +
                             " at line " +
                             std::to_string(XML_GetCurrentLineNumber(state_.parser));
        }
        return false;
    }

    // Declared before state_, which is built from the scratch storage inside it.
    std::unique_ptr<KeptParser> kept_;
    ParseState state_;
};

constexpr std::size_t CHUNK = 1 << 16;

}  // namespace

// An absent attribute and one with an empty value look the same here; has() tells them apart.
std::string_view XmlAttributes::get(std::string_view name) const {
    for (const XmlAttribute& attribute : list_) {
        if (attribute.name == name) {
            return attribute.value;
        }
    }
    return {};
}

bool XmlAttributes::has(std::string_view name) const {
    return std::any_of(list_.begin(), list_.end(),
                       [&](const XmlAttribute& attribute) { return attribute.name == name; });
}

std::string read_xml(std::string_view data, XmlHandler& handler, const XmlLimits& limits) {
    try {
        // Checked up front, before a parser is taken.
        if (data.size() > limits.max_bytes) {
            return "part too large";
        }
        Reader reader(handler, limits);
        std::size_t at = 0;
        while (true) {
            const std::size_t size = std::min(CHUNK, data.size() - at);
            // 150000 bytes go in as 65536, 65536 and 18928, the third marked last. Empty data
            // makes one pass of zero bytes marked last, which expat reports as an error for want
            // of a root element.
            const bool last = at + size == data.size();
            if (!reader.feed(data.data() + at, size, last)) {
                break;
            }
            at += size;
        }
        return reader.failure();
    } catch (const XmlRefused& refused) {
        return refused.reason;
    }
}

std::string read_xml_file(const fs::path& path, XmlHandler& handler, const XmlLimits& limits) {
    return read_xml_file(path.native(), handler, limits);
}

std::string read_xml_file(const fs::path::string_type& file, XmlHandler& handler,
                          const XmlLimits& limits) {
    try {
        PartFile in(file);
        if (!in.is_open()) {
            // Names the file without its folders.
            return "cannot open " + path_to_utf8(fs::path(file).filename());
        }
        Reader reader(handler, limits);
        std::uint64_t total = 0;
        while (true) {
            const std::size_t got = in.read(reader.buffer(CHUNK), CHUNK);
            total += got;
            // Checked before the chunk is parsed, so the handler sees nothing from the chunk that
            // crosses the limit.
            if (total > limits.max_bytes) {
                return "part too large";
            }
            // A short read is taken as the end. A file of exactly 65536 bytes therefore needs a
            // second pass, which feeds zero bytes marked last.
            const bool last = got < CHUNK;
            if (!reader.feed_buffer(got, last)) {
                break;
            }
        }
        return reader.failure();
    } catch (const XmlRefused& refused) {
        return refused.reason;
    }
}

std::string read_xml_part(const PartSource& part, XmlHandler& handler, const XmlLimits& limits) {
    return part.bytes ? read_xml(*part.bytes, handler, limits)
                      : read_xml_file(part.file, handler, limits);
}

}  // namespace travik
