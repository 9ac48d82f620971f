// Stands in for the updater in the hand-over test: records its arguments and whether
// the login window "TavMusic" went away within ten seconds, into "updater.txt" of its
// working folder.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/Instance.h"

int main(int argc, char** argv) {
    std::ofstream out("updater.txt.part");
    out << "args:";
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !tav::WindowExists("TavMusic");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out << (gone ? "gone" : "still there") << "\n";
    out.close();
    std::rename("updater.txt.part", "updater.txt");
    return 0;
}
