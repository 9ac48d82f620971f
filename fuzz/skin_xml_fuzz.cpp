// libFuzzer entry: the caption bar reading an arbitrary skin description (the images it
// names do not exist) and laying out and painting itself. Runs offscreen.
#include <QApplication>

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/skin/Q507CaptionBar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "skin_xml_fuzz";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
    pugi::xml_document doc;
    doc.load_buffer(data, size);
    doc.child("skin").append_attribute("dir") = "/nonexistent";
    QWidget frame;
    auto bar = CQ507CaptionBar::Make(&frame, nullptr, doc);
    static_cast<CQ507CaptionBar*>(bar.get())->setGeometry(0, 0, 640, bar->Height());
    bar->SetMode(1200);
    bar->SetMode(1203);
    (void)bar->Widget()->grab();
    return 0;
}
