// What the archive tests share: scratch files, the errors actions throw, and byte-level edits
// that damage a ZIP the way a broken or hostile file would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shrink/errors.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::Member;
using testing::read_bytes;
using testing::read_zip;
using testing::ScratchDir;
using testing::write_bytes;
using testing::write_zip;

// The message of the ArchiveError that action throws; fails the test when it throws none.
inline std::string archive_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ArchiveError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no ArchiveError";
    return {};
}

// Every file and folder under folder, as relative paths with "/".
inline std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) {
        return names;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).generic_string() +
                        (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return bytes;
}

// Damage that the CRC must catch: a flipped byte in the middle of the stored data (the deflate
// block header at the start can change without changing what inflates), or a CRC field that
// no longer matches, rewritten in both headers so the archive stays consistent.
enum class Damage { data_byte, crc_field };

inline void damage_member(const fs::path& zip_path, const std::string& member, Damage damage) {
    std::string bytes = read_bytes(zip_path);
    bool found = false;
    for (std::size_t pos = bytes.find("PK\x03\x04", 0, 4); pos != std::string::npos;
         pos = bytes.find("PK\x03\x04", pos + 4, 4)) {
        const std::size_t name_length = read_u32(bytes, pos + 26) & 0xFFFF;
        const std::size_t extra_length = read_u32(bytes, pos + 28) & 0xFFFF;
        if (bytes.compare(pos + 30, name_length, member) != 0) {
            continue;
        }
        found = true;
        if (damage == Damage::data_byte) {
            const std::size_t data = pos + 30 + name_length + extra_length;
            bytes[data + read_u32(bytes, pos + 18) / 2] ^= 0x10;
        } else {
            put_u32(bytes, pos + 14, read_u32(bytes, pos + 14) ^ 0x01010101);
        }
    }
    if (damage == Damage::crc_field) {
        for (std::size_t pos = bytes.find("PK\x01\x02", 0, 4); pos != std::string::npos;
             pos = bytes.find("PK\x01\x02", pos + 4, 4)) {
            const std::size_t name_length = read_u32(bytes, pos + 28) & 0xFFFF;
            if (bytes.compare(pos + 46, name_length, member) == 0) {
                put_u32(bytes, pos + 16, read_u32(bytes, pos + 16) ^ 0x01010101);
            }
        }
    }
    ASSERT_TRUE(found) << member;
    write_bytes(zip_path, bytes);
}

}  // namespace
}  // namespace travik
