// GoogleTest entry for the window tests: one QApplication, on the offscreen platform unless
// another is asked for, and the image library started once.
#include <gtest/gtest.h>

#include <QApplication>

#include "shrink/picture/image.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    travik::init_image_library();
    return RUN_ALL_TESTS();
}
