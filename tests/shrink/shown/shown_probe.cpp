// shown_probe WORKBOOK: prints, for each picture of the workbook's xl/media, where the shown-size
// reader says it is shown: "name status width_emu height_emu". Used by the real-writer check.
#include <cstdio>
#include <filesystem>
#include <string>

#include "shrink/archive/read.h"
#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"
#include "shrink/shown/shown.h"

// The exit code is 2 for a wrong number of arguments, 1 for an exception and 0 once the pictures
// are printed.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: shown_probe WORKBOOK\n");
        return 2;
    }
    try {
        const travik::TempFolder temp(fs::temp_directory_path());
        {
            // The archive is needed only for unpacking; this block closes it before the scan,
            // which works on the unpacked files.
            const travik::ZipReader archive(argv[1]);
            travik::safe_extract_excel(archive, temp.path());
        }
        const travik::ShownScan scan = travik::find_shown_sizes(temp.path());
        const fs::path media = temp.path() / "xl" / "media";
        // Indexed by the numeric value of ShownStatus, so the order must follow its enumerators,
        // and a status past the fourth would read beyond the end.
        static const char* const STATUS[] = {"shown", "unused", "unknown_size", "unreadable"};
        // When no xl/media folder was unpacked, the iterator throws and the run ends through the
        // catch below.
        for (const fs::directory_entry& entry : fs::directory_iterator(media)) {
            const std::string name = travik::path_to_utf8(entry.path().filename());
            const travik::PictureShown shown = scan.find(travik::part_key("xl/media/" + name));
            std::printf("%s %s %lld %lld\n", name.c_str(), STATUS[static_cast<int>(shown.status)],
                        static_cast<long long>(shown.extent.width),
                        static_cast<long long>(shown.extent.height));
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "shown_probe: %s\n", failure.what());
        return 1;
    }
    return 0;
}
