// TavUpdate: applies a downloaded client update and starts the client again.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/ui/AppWindow.h"
#include "updater/Updater.h"

namespace {

int g_argc = 0;
char** g_argv = nullptr;

bool HaveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// The application object is made only for a box, so that a run without one needs no display.
void ShowMessageBox(const std::string& text, const std::string& caption) {
    if (!HaveDisplay()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        return;
    }
    static std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) app = std::make_unique<QApplication>(g_argc, g_argv);
    tav::ui::AppMessageBox(nullptr, text, caption, tav::ui::MB_OK);
}

}  // namespace

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    tav::updater::SystemClock clock;
    tav::updater::UpdaterHooks hooks;
    hooks.clock = &clock;
    hooks.messageBox = ShowMessageBox;
    return tav::updater::RunUpdater(argc, argv, hooks);
}
