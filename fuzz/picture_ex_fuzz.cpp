// libFuzzer entry: the animated picture control loading arbitrary bytes (GIF frames split
// by our walker, pictures decoded by Qt) and stepping through its frames. Runs offscreen.
#include <QApplication>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/skin/PictureEx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "picture_ex_fuzz";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
    CPictureEx picture;
    if (picture.Load(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)))) {
        picture.Draw();
        for (size_t i = 0; i < picture.Frames().size() + 1; ++i) picture.Advance();
        picture.Stop();
    }
    return 0;
}
