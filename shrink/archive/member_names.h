// Member names that Windows would store on top of one another, or not as files at all.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace travik {

// The member names of one archive, offered one at a time in central-directory order. A name is
// refused when extracting it on Windows would lose data without an error:
// - it lands on the same file as an earlier member: names that differ only in letter case, or
//   in dots and spaces at the end of a segment (NTFS drops those), or that lead to the same file
//   through "." and ".." segments or doubled separators;
// - one of its folders is spelled differently (in case, trailing dots or spaces) from the same
//   folder in an earlier name, so repacking would rename the other member;
// - it holds a ':', which names an alternate data stream that the folder walk never sees;
// - a file and a folder share a name ("xl/media/a" and "xl/media/a/b.png"), so one of them
//   could not be extracted;
// - a segment is a device name (CON, PRN, AUX, NUL, COM0-9, COM¹²³, LPT0-9, LPT¹²³, CONIN$,
//   CONOUT$, with any extension), which opens the device instead of a file.
// The same names are refused on every system, so that a workbook is judged the same everywhere.
// Names use "/" as separator; a trailing "/" marks a folder.
class MemberNames {
  public:
    // False when name must be refused.
    bool accept(std::string_view name);
    // Whether the name refused last was refused because a file and a folder share a name.
    bool file_and_folder() const { return file_and_folder_; }

  private:
    bool record(const std::vector<std::string>& keys,
                const std::vector<std::string_view>& spellings, bool folder);

    std::unordered_set<std::string> files_;                 // folded keys of the files
    std::unordered_map<std::string, std::string> folders_;  // folded key -> first spelling
    bool file_and_folder_ = false;
};

}  // namespace travik
