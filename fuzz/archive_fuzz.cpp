// Arbitrary bytes as a workbook: the integrity test and the safe extraction must fail cleanly or
// succeed, and whatever they extract must stay inside a fresh folder, as ordinary files and
// folders, never longer than the members declare.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "shrink/archive.h"
#include "shrink/errors.h"

namespace fs = std::filesystem;

namespace {

// One folder per process (libFuzzer -fork and -jobs run several), cleared after every input.
const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path path =
            fs::temp_directory_path() / ("travik_archive_fuzz_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "archive_fuzz: %s\n", what.c_str());
    std::abort();
}

// Everything under destination, links not followed: only regular files and folders, and their
// bytes together no more than the members declared.
void check_extracted(const fs::path& destination, std::uintmax_t declared) {
    std::uintmax_t written = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(destination, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_regular_file(status)) {
            written += fs::file_size(it->path());
        } else if (!fs::is_directory(status)) {
            broken("extracted something that is neither a file nor a folder: " +
                   it->path().string());
        }
    }
    if (ec) {
        broken("cannot walk the destination: " + ec.message());
    }
    if (written > declared) {
        broken("extracted " + std::to_string(written) + " bytes, members declare " +
               std::to_string(declared));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path input = scratch() / "input.xlsx";
    const fs::path destination = scratch() / "out";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(destination);
    try {
        const travik::ZipReader archive(input);
        (void)travik::test_archive(archive);
        try {
            travik::safe_extract_excel(archive, destination);
        } catch (const travik::ArchiveError&) {
            // Refused or failed: what was written before the failure is still checked below.
        }
        check_extracted(destination, travik::declared_total_size(archive));
    } catch (const travik::ArchiveError&) {
        // Not an archive libzip accepts.
    }
    // Nothing may appear beside the destination: a member that escaped would land here first.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch())) {
        if (entry.path() != input && entry.path() != destination) {
            broken("a member escaped the destination: " + entry.path().string());
        }
    }
    fs::remove_all(destination);
    return 0;
}
