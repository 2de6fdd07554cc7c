// The window program: one main window and the toolkit's event loop.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app/app.h"
#include "app/dialogs.h"
#include "shrink/image.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    travik::init_image_library();

    int code = 0;
    {
        travik::App window(travik::qt_dialogs());
        window.show();
        code = QApplication::exec();
    }
    if (travik::running_workers() > 0) {
        // A job is still running on its detached thread. Returning would run the static
        // destructors of Qt, libvips and the C++ library underneath it, so end the process
        // here instead: closing the window ends the program at once, and the job's temporary
        // files are the only thing left behind.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
