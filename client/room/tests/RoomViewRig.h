#pragma once
// A real room view over a scripted movie and the real room engine, with an installation
// folder of its own for the libraries the test puts there. Message boxes are recorded.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "client/room/tests/TestLog.h"
#include "platform/ui/FlashHost.h"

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

class RoomViewRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { roomlog::EnsureLog(); }
    void SetUp() override {
        char tmpl[] = "/tmp/tavroomXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        install_ = tmpl;
        setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
        auto& f = GetRoomFactories();
        f.engine = [this](CFlashView& v) {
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
        f.messageBox = [this](QWidget*, const std::string& text) {
            boxes.push_back(text);
            if (onBox) onBox();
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
