// The expat parsers the XML reader reads parts with, kept from one part to the next with their
// names' scratch: a workbook may hold tens of thousands of small parts, and making a parser
// costs more than reading one of them.
#pragma once

#include <expat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shrink/shown/xml_reader.h"

namespace travik {

// Between a namespace's URI and the local name in the names expat reports.
inline constexpr char NS_SEPARATOR = '\x1f';

// The names of the element at hand and of its attributes. Kept with their parser from one part
// to the next: they then take memory only as long as the longest names.
struct NameScratch {
    std::string name;
    std::vector<std::string> attribute_names;
    std::vector<XmlAttribute> attributes;
    std::vector<std::string> open_names;  // of the open elements, by depth from 1

    std::string& open_name(std::size_t depth) {
        if (open_names.size() < depth) {
            open_names.resize(depth);
        }
        return open_names[depth - 1];
    }

    // A hostile part may have had long names: their memory is not kept for the next part.
    void trim() {
        constexpr std::size_t KEPT = 4096;
        if (name.capacity() > KEPT) {
            name = std::string();
        }
        for (std::vector<std::string>* names : {&attribute_names, &open_names}) {
            for (std::string& kept : *names) {
                if (kept.capacity() > KEPT) {
                    kept = std::string();
                }
            }
        }
        attributes.clear();
    }
};

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

using ParserHandle = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// A parser with its name scratch.
struct KeptParser {
    ParserHandle parser;
    NameScratch scratch;
};

// A parser reset for a new part with a fresh hash salt, and its scratch; throws XmlRefused when
// there is no memory for one.
std::unique_ptr<KeptParser> take_parser();
// Back for the next part (kept or freed); never throws.
void give_back_parser(std::unique_ptr<KeptParser> kept) noexcept;

}  // namespace travik
