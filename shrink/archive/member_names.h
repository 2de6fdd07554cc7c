// Member names that Windows would store on top of one another, or not as files at all.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace travik {

// The member names of one archive, offered one at a time in central-directory order. A name is
// refused when extracting it on Windows would lose data without an error:
// - it lands on the same file as an earlier member: names that differ only in letter case, or
//   in dots and spaces at the end of a segment (NTFS drops those), or that lead to the same file
//   through "." and ".." segments or doubled separators;
// - one of its folders is spelled differently (in case, trailing dots or spaces) from the same
//   folder in an earlier name, so repacking would rename the other member;
// - it holds a ':', which names an alternate data stream that the folder walk never sees;
// - a segment is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with
//   any extension), which opens the device instead of a file.
// The same names are refused on every system, so that a workbook is judged the same everywhere.
// Names use "/" as separator; a trailing "/" marks a folder.
class MemberNames {
  public:
    // False when name must be refused.
    bool accept(std::string_view name);

  private:
    std::unordered_set<std::string> files_;                 // folded keys of the files
    std::unordered_map<std::string, std::string> folders_;  // folded key -> first spelling
};

}  // namespace travik
