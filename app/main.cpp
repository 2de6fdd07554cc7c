// The window program: one main window and the toolkit's event loop.
//   travik [WORKBOOK|FOLDER]...   opens the window with those in it; when a window is already
//                                 open (Explorer starts the program once per chosen file), the
//                                 paths go to that window instead.
#include <QApplication>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/single_instance.h"
#include "shrink/picture/image.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    travik::SingleInstance instance;
    const QStringList paths = travik::paths_from_arguments(QCoreApplication::arguments());
    if (travik::hand_over_to_open_window(instance, paths)) {
        return 0;
    }
    // The icon of every window, boxes included; the desktop entry ties the running program to
    // its entry's name and icon where the window manager asks for it (Wayland).
    QApplication::setWindowIcon(travik::app_icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("travik"));
    travik::init_image_library();

    int code = 0;
    {
        travik::App window(travik::qt_dialogs());
        window.show();
        if (!paths.isEmpty()) {
            window.add_inputs(paths);
        }
        instance.listen([&window](const QStringList& handed) {
            window.add_inputs(handed);
            // Brought forward where the system allows it; the task bar flashes otherwise.
            if (window.isMinimized()) {
                window.showNormal();
            }
            window.raise();
            window.activateWindow();
            QApplication::alert(&window);
        });
        code = QApplication::exec();
    }
    // A job may still be running: the window never waits for it.
    return travik::end_program(code);
}
