/*
 * Checks the window's job fields through check_job and turns the outcome into either the job's
 * arguments or the key of the message to show. It also derives a proposed output path from an
 * input path, by text alone: the disk is not consulted, so the proposed file may already exist.
 */
#include "app/validate.h"

#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

std::string path_text(std::string_view field) {
    const std::string text = normalise_path_text(trim_white_space(field));
    // A blank field becomes the current folder, so check_job is not handed an empty path and
    // reports a folder's problem instead.
    return text.empty() ? std::string(".") : text;
}

TextKey text_for(ArgProblem problem) {
    // Without a default case, compilers can warn when a new ArgProblem is not placed here.
    switch (problem) {
        case ArgProblem::input_missing:
        case ArgProblem::input_not_file:
        case ArgProblem::input_not_workbook:
            return TextKey::invalid_file;
        case ArgProblem::same_file:
            return TextKey::same_file;
        case ArgProblem::output_not_file:
            return TextKey::output_not_file;
        case ArgProblem::output_too_long:
            return TextKey::output_too_long;
        case ArgProblem::width_invalid:
        case ArgProblem::height_invalid:
        case ArgProblem::output_empty:  // never: an empty field is the current folder
        case ArgProblem::output_is_folder:
        case ArgProblem::output_folder_missing:
        case ArgProblem::output_folder_not_writable:
            break;
    }
    return TextKey::invalid_size;
}

}  // namespace

std::variant<JobArgs, TextKey> validate_fields(const JobFields& fields) {
    const std::variant<JobArgs, ArgProblem> checked = check_job(
        {path_from_utf8(path_text(fields.input)), path_from_utf8(path_text(fields.output)),
         fields.width, fields.height, OutputRules{}});
    if (const ArgProblem* problem = std::get_if<ArgProblem>(&checked)) {
        return text_for(*problem);
    }
    return std::get<JobArgs>(checked);
}

std::string output_name_for(std::string_view input_utf8) {
    const fs::path input = path_from_utf8(input_utf8);
    // Just the last extension is split off: "a.b.xlsx" gives "a.b", the suffix, then ".xlsx".
    return path_to_utf8(input.stem()) + std::string(OUTPUT_NAME_SUFFIX) +
           path_to_utf8(input.extension());
}

std::string output_path_for(std::string_view input_utf8) {
    const fs::path input = path_from_utf8(input_utf8);
    const fs::path name = path_from_utf8(output_name_for(input_utf8));
    // The output lands beside the input; a bare file name gives a bare, still relative name.
    return path_to_utf8(input.has_parent_path() ? input.parent_path() / name : name);
}

}  // namespace travik
