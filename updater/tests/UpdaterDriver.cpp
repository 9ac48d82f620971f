// The updater's main sequence without its waits, for tests that run it many times:
// message boxes go to standard error.
#include <cstdio>

#include "updater/Updater.h"

namespace {
class NoWaitClock final : public tav::updater::Clock {
public:
    void SleepMs(int) override {}
};
}  // namespace

int main(int argc, char** argv) {
    NoWaitClock clock;
    tav::updater::UpdaterHooks hooks;
    hooks.clock = &clock;
    hooks.messageBox = [](const std::string& text, const std::string& caption) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    };
    return tav::updater::RunUpdater(argc, argv, hooks);
}
