// STAND-IN until the window's list of workbooks is merged: delete this file (and its line in
// app/CMakeLists.txt) then. It takes only the first path, as Browse would.
#include "app/app.h"

namespace travik {

void App::add_inputs(const QStringList& paths) {
    if (!paths.isEmpty()) {
        take_input(paths.front());
    }
}

}  // namespace travik
