/*
 * Fills a Dialogs table with lambdas that stand in for real boxes. Each one first appends a
 * DialogCall to calls, then takes its result from the front of a queue in this object, so a test
 * queues answers in the order the window will ask. The lambdas read the members when they run, so
 * answers may still be queued after dialogs() has returned.
 */
#include "tests/app/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace travik::testing {

Dialogs ScriptedDialogs::dialogs() {
    Dialogs seam;
    const auto box = [this](const char* kind) {
        return [this, kind](QWidget*, const QString& title, const QString& message) {
            calls.push_back({kind, title, message, {}});
            // The call is already in calls when the hook runs, so the hook can look up the box it
            // is running in.
            if (while_box_open) {
                while_box_open();
            }
        };
    };
    seam.show_info = box("show_info");
    seam.show_warning = box("show_warning");
    seam.show_error = box("show_error");
    seam.ask_yes_no = [this](QWidget*, const QString& title, const QString& question) {
        calls.push_back({"ask_yes_no", title, question, {}});
        // ADD_FAILURE marks the test failed without stopping it, so the window still needs an
        // answer: false, the same as No.
        if (yes_no_answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << question.toStdString();
            return false;
        }
        const bool answer = yes_no_answers.front();
        yes_no_answers.pop_front();
        return answer;
    };
    const auto file_dialog = [this](const char* kind) {
        return [this, kind](QWidget*, const FileDialogRequest& request) -> std::optional<QString> {
            calls.push_back({kind, request.title, {}, request});
            if (file_answers.empty()) {
                ADD_FAILURE() << "unexpected file dialog: " << kind;
                return std::nullopt;
            }
            // Copied by hand: GCC 12 takes a plain copy of optional<QString> for a read of
            // uninitialised memory (-Wmaybe-uninitialized) at -O3.
            std::optional<QString> answer;
            // Two kinds of nothing: an empty queue is an unplanned dialog and fails the test,
            // while a queued nullopt is a planned cancel and is used up like any other answer.
            if (file_answers.front().has_value()) {
                answer.emplace(*file_answers.front());
            }
            file_answers.pop_front();
            return answer;
        };
    };
    const auto pick_one = file_dialog("open_file");
    seam.open_files = [this, pick_one](
                          QWidget* parent,
                          const FileDialogRequest& request) -> std::optional<QStringList> {
        std::optional<QStringList> answer;
        // pick_one records the call and uses up the answer itself, so this branch must not push a
        // second record. With {a, b} queued here and c in file_answers, the first call gives {a,
        // b}, the second {c}, and a third fails the test and returns nothing.
        if (several_file_answers.empty()) {
            const std::optional<QString> one = pick_one(parent, request);
            if (one.has_value()) {
                answer.emplace(QStringList{*one});
            }
            return answer;
        }
        calls.push_back({"open_file", request.title, {}, request});
        // Copied by hand, as above.
        if (several_file_answers.front().has_value()) {
            answer.emplace(*several_file_answers.front());
        }
        several_file_answers.pop_front();
        return answer;
    };
    seam.save_file = file_dialog("save_file");
    seam.choose_folder = [this](QWidget*,
                                const FileDialogRequest& request) -> std::optional<QString> {
        calls.push_back({"choose_folder", request.title, {}, request});
        if (folder_answers.empty()) {
            ADD_FAILURE() << "unexpected folder dialog";
            return std::nullopt;
        }
        std::optional<QString> answer;
        if (folder_answers.front().has_value()) {
            answer.emplace(*folder_answers.front());
        }
        folder_answers.pop_front();
        return answer;
    };
    seam.open_folder = [this](const QString& folder) {
        calls.push_back({"open_folder", {}, folder, {}});
        // Unlike the questions and file dialogs, an empty queue is no failure here, so only tests
        // about a folder that can't be shown need to queue an answer.
        if (open_folder_answers.empty()) {
            return true;
        }
        const bool opened = open_folder_answers.front();
        open_folder_answers.pop_front();
        return opened;
    };
    return seam;
}

std::vector<DialogCall> ScriptedDialogs::calls_of(const std::string& kind) const {
    std::vector<DialogCall> found;
    for (const DialogCall& call : calls) {
        if (call.kind == kind) {
            found.push_back(call);
        }
    }
    return found;
}

}  // namespace travik::testing
