// Answers the window's boxes and file dialogs from queued answers and records every call.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/dialogs.h"

namespace travik::testing {

struct DialogCall {
    std::string kind;  // "ask_yes_no", "show_info", "show_warning", "show_error", "open_file",
                       // "save_file", "choose_folder", "open_folder"
    QString title;
    QString message;  // the question, message or folder
    FileDialogRequest request;
};

class ScriptedDialogs {
  public:
    // Answers for ask_yes_no, and for open_file and save_file (nothing = cancelled), in order.
    std::deque<bool> yes_no_answers;
    std::deque<std::optional<QString>> file_answers;
    // Answers for open_file that pick several files; once they run out, open_file takes one
    // answer of file_answers as a pick of one file.
    std::deque<std::optional<QStringList>> several_file_answers;
    // Answers for choose_folder, in order.
    std::deque<std::optional<QString>> folder_answers;
    // Whether the file manager could show the folder, in order; true once they run out.
    std::deque<bool> open_folder_answers;
    // Runs inside every box, while it would be open.
    std::function<void()> while_box_open;

    std::vector<DialogCall> calls;

    // The seam with lambdas over this object; it must outlive the window.
    Dialogs dialogs();

    std::vector<DialogCall> calls_of(const std::string& kind) const;
};

}  // namespace travik::testing
