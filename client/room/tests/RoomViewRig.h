#pragma once
// A real room view over a scripted movie and the real room engine, with an installation
// folder of its own for the libraries the test puts there. Message boxes are recorded.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "client/room/tests/TestLog.h"
#include "platform/ui/FlashHost.h"
#include "tests/HelperWait.h"

extern char** environ;

namespace roomrig {

namespace fs = std::filesystem;

// A loopback port that was free a moment ago: nothing listens there.
inline int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Starts a program found on PATH, its standard input from /dev/null and its standard
// output into outFile (when given); the pid, or -1.
inline pid_t SpawnTool(const std::vector<std::string>& args, const std::string& outFile = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!outFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a program found on PATH to its end (see SpawnTool); the exit code, or -1 when it
// could not run or had to be killed after the helper limit.
inline int RunTool(const std::vector<std::string>& args, const std::string& outFile = {}) {
    const pid_t pid = SpawnTool(args, outFile);
    if (pid <= 0) return -1;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RoomViewRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { roomlog::EnsureLog(); }
    void SetUp() override {
        char tmpl[] = "/tmp/tavroomXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        install_ = tmpl;
        setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
        auto& f = GetRoomFactories();
        f.engine = [this](IRoomListener& v) {
            auto e = std::make_unique<CRoomEngine>(v);
            engine = e.get();
            return e;
        };
        f.movie = [this] {
            auto m = std::make_unique<tav::ui::ScriptedMovie>();
            movie = m.get();
            m->onDestroyed = [this] { movie = nullptr; };
            return m;
        };
        f.messageBox = [this](QWidget*, const std::string& text) -> QDialog* {
            boxes.push_back(text);
            if (onBox) onBox();
            return nullptr;
        };
    }
    void TearDown() override {
        delete view.data();
        GetRoomFactories() = RoomFactories{};
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install_);
    }
    void Install(const std::string& from, const char* name) { fs::copy_file(from, install_ / name); }
    void Fakes(std::initializer_list<const char*> names) {
        for (auto* n : names) Install(std::string(TAV_FAKES_DIR) + "/" + n, n);
    }
    // A view of room 1234 for user 5678 (the engine and the movie come with it).
    void NewView(const std::function<void(CFlashView&)>& settings = {}) {
        view = new CFlashView;
        view->m_strRoomID = "1234";
        view->m_nUserID = 5678;
        view->m_strSeedIP = "127.0.0.1";
        if (settings) settings(*view);
        view->OnInitialUpdate();
        ASSERT_NE(movie, nullptr);
        ASSERT_NE(engine, nullptr);
    }
    void CloseView() {
        delete view.data();
        movie = nullptr;
        engine = nullptr;
    }
    static std::string InvokeXml(const std::string& name, const std::string& args = "") {
        return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + args + "</arguments></invoke>";
    }
    std::optional<std::string> Invoke(const std::string& name, const std::string& args = "") {
        return movie->CallClient(InvokeXml(name, args));
    }
    std::optional<std::string> Call(const std::string& name, const std::vector<std::string>& args = {}) {
        return movie->CallClient(name, args);
    }
    std::optional<std::string> InitReply() { return Invoke("TavAppRtmpP2PInit"); }
    // The feed and RTMP ports of the reply, or nothing without a reply.
    std::optional<std::pair<int, int>> Init() {
        auto reply = InitReply();
        if (!reply) return std::nullopt;
        int fcs = 0, rtmp = 0;
        if (std::sscanf(reply->c_str(), "<string><return><fcs>%d</fcs><rtmp>%d</rtmp>", &fcs, &rtmp) != 2) {
            ADD_FAILURE() << *reply;
            return std::nullopt;
        }
        return std::make_pair(fcs, rtmp);
    }
    std::optional<std::string> MicOpen(int index) {
        return Invoke("TavAppMicrophoneOpen", "<number>" + std::to_string(index) + "</number>");
    }
    void MicClose() { Invoke("TavAppMicrophoneClose"); }
    // The table of a library loaded from the installation folder, or null when not loaded.
    template <class T>
    T* Controls(const char* lib) {
        void* h = dlopen((install_ / lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return nullptr;
        auto fn = reinterpret_cast<void* (*)()>(dlsym(h, "VelaMusicLibsFunc"));
        dlclose(h);
        return fn ? static_cast<T*>(fn()) : nullptr;
    }

    fs::path install_;
    CRoomEngine* engine = nullptr;
    tav::ui::ScriptedMovie* movie = nullptr;
    QPointer<CFlashView> view;
    std::vector<std::string> boxes;
    std::function<void()> onBox;
};

}  // namespace roomrig
