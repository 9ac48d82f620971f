// The client program.
#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "client/app/TavMusicApp.h"
#include "client/web/WebEngine.h"

int main(int argc, char** argv) {
    // The command line as given: QApplication takes its own options out of argv.
    std::vector<std::string> args(argv, argv + argc);
    std::vector<char*> original;
    for (auto& a : args) original.push_back(a.data());
    original.push_back(nullptr);

    // The browser engine learns the private schemes before the application exists.
    std::string sandbox = TurnSandboxOffForRoot();
    if (!sandbox.empty()) std::fprintf(stderr, "%s\n", sandbox.c_str());
    RegisterWebSchemes();
    QApplication qt(argc, argv);
    CTavMusicApp app;
    if (!sandbox.empty()) app.m_strStartNote = sandbox;
    return app.Run(static_cast<int>(args.size()), original.data());
}
