// A part's file opened for reading, by the name the system gives it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

namespace travik {

namespace fs = std::filesystem;

// The file of a part, open for reading; closed when it goes. Without a buffer of its own: the
// parts are read straight into the parser, and tens of thousands of them should not each make
// and free one.
class PartFile {
  public:
    explicit PartFile(const fs::path::string_type& name) {
        file_.pubsetbuf(nullptr, 0);
        open_ = open(file_, name);
    }
    ~PartFile() {
        if (open_) {
            file_.close();
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool is_open() const { return open_; }
    // Up to size bytes into out; fewer only at the end of the file, or when it cannot be read
    // (the stream reads on to either itself: asking again would only ask the system again).
    std::size_t read(char* out, std::size_t size) {
        const std::streamsize got = file_.sgetn(out, static_cast<std::streamsize>(size));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

  private:
    // By the name itself where the system's names are char: a path would first be split into
    // its components.
    template <typename Char>
    static bool open(std::filebuf& file, const std::basic_string<Char>& name) {
        constexpr auto MODE = std::ios::in | std::ios::binary;
        if constexpr (std::is_same_v<Char, char>) {
            return file.open(name.c_str(), MODE) != nullptr;
        } else {
            return file.open(fs::path(name), MODE) != nullptr;
        }
    }
    std::filebuf file_;
    bool open_ = false;
};

}  // namespace travik
