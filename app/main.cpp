// The window program: one main window and the toolkit's event loop.
#include <QApplication>

#include "app/app.h"
#include "app/dialogs.h"
#include "shrink/picture/image.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The icon of every window, boxes included; the desktop entry ties the running program to
    // its entry's name and icon where the window manager asks for it (Wayland).
    QApplication::setWindowIcon(travik::app_icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("travik"));
    travik::init_image_library();

    int code = 0;
    {
        travik::App window(travik::qt_dialogs());
        window.show();
        code = QApplication::exec();
    }
    // A job may still be running: the window never waits for it.
    return travik::end_program(code);
}
