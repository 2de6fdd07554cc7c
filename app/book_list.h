// The workbooks given to the window at once (picked, dropped, a folder added, the command
// line): folders walked, duplicates and other files passed over. No widgets.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shrink/job/batch_plan.h"

namespace travik {

namespace fs = std::filesystem;

enum class PassedOver { other_file, old_format, duplicate };

struct PassedOverFile {
    PassedOver why;
    std::string name;  // the path as given or found (UTF-8)
};

struct ScannedInputs {
    std::vector<ListedBook> books;  // new ones only, in the order given
    std::vector<PassedOverFile> passed_over;
};

// The workbooks among paths, each folder's in natural order of their paths below it (its
// sub-folders too when sub_folders holds). A workbook already in listed, or met twice, is
// passed over as a duplicate; a file given on its own that is no workbook as another file or an
// old format (.xls, .xlt). In a folder only old formats are mentioned; Excel's "~$" lock files
// and the results of an earlier run ("_图片缩小" names) are left out quietly.
ScannedInputs scan_inputs(const std::vector<fs::path>& paths, bool sub_folders,
                          const std::vector<ListedBook>& listed);

}  // namespace travik
