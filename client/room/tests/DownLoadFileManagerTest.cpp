// The song download manager against nginx, with a window that receives its progress.
#include "client/room/DownLoadFileManager.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "client/base/VelaTavBaseLog.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/NginxServer.h"

using namespace tav::ui;
using tav::ui::test::Pump;
using tav::ui::test::PumpUntil;
namespace fs = std::filesystem;

namespace {

constexpr int kLimitMs = 60000;

class ProgressWindow : public AppWindow {
public:
    intptr_t OnAppMessage(const AppMessage& m) override {
        if (m.msg == WM_DOWNLOAD_STATUS) texts.push_back(m.text);
        return 1;
    }
    std::vector<std::string> texts;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string Md5(const std::string& path) {
    std::string out = Shell("md5sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

std::string Song(const std::string& id, const std::string& url, const char* status = "-1") {
    return "<music><musicid>" + id + "</musicid><musicname>歌 " + id + "</musicname><isgrade>1</isgrade><status>" +
           status + "</status><url>" + url + "</url></music>";
}

std::string List(const std::string& songs) { return "<musiclist>" + songs + "</musiclist>"; }

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tav-dlm-XXXXXX";
        install = mkdtemp(templ);
        setenv("TAV_INSTALL_DIR", install.c_str(), 1);
        served = install + "/served";
        fs::create_directories(served + "/vault/music");
        std::mt19937 random(11);
        for (const char* name : {"s1.zip", "s2.zip", "s3.zip", "big.zip"}) {
            std::string data(std::string(name) == "big.zip" ? 2 << 20 : 200000, '\0');
            for (auto& c : data) c = static_cast<char>(random());
            std::ofstream(served + "/vault/music/" + name, std::ios::binary) << data;
        }
        ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, served, "limit_rate 250k;", "$uri $status \\\"$http_range\\\""));
        std::ofstream(install + "/TavMusic.ini") << "[Client]\r\nMusicServer=" << nginx.Url("") << "\r\n";
        music = install + "/Music2/";
    }
    void TearDown() override {
        manager.reset();
        delete window;
        nginx.Stop();
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install);
    }
    void StartManager() {
        manager = std::make_unique<CDownLoadFileManager>();
        manager->passPauseMs = 100;
        manager->SetNotifyWindow(window);
        manager->SetHttpHeader("X-Tok: ok\r\n");
        manager->Start();
    }
    std::string StatusOf(const std::string& id) {
        std::string list = manager->GetLocalMusicList();
        std::smatch m;
        std::regex r("<musicid>" + id + "</musicid>[\\s\\S]*?<status>([^<]*)</status>");
        return std::regex_search(list, m, r) ? m[1].str() : std::string("none");
    }
    size_t Requests(const std::string& file) {
        std::string log = nginx.AccessLog();
        size_t n = 0;
        for (size_t at = log.find("/vault/music/" + file); at != std::string::npos;
             at = log.find("/vault/music/" + file, at + 1))
            ++n;
        return n;
    }

    std::string install, served, music;
    tavtest::NginxServer nginx;
    ProgressWindow* window = new ProgressWindow;
    std::unique_ptr<CDownLoadFileManager> manager;
};

TEST_F(Manager, ThreeSongsTwoRunTheThirdFollowsAllComplete) {
    StartManager();
    EXPECT_TRUE(manager->DownloadMusicFile(
        List(Song("1", "s1.zip") + Song("2", "s2.zip") + Song("3", "s3.zip"))));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("1") == "100" && StatusOf("2") == "100" && StatusOf("3") == "100"; },
                          kLimitMs))
        << manager->GetLocalMusicList();
    const std::regex form(R"(0,\d+ kb/s(\|[0-9]+,-?\d+)*)");
    size_t mostActive = 0;
    bool thirdWaited = false;
    for (auto& t : window->texts) {
        EXPECT_TRUE(std::regex_match(t, form)) << t;
        size_t active = std::count(t.begin(), t.end(), '|');
        mostActive = std::max(mostActive, active);
        if (active == 2 && t.find("|3,") == std::string::npos) thirdWaited = true;
    }
    EXPECT_EQ(mostActive, 2u);
    EXPECT_TRUE(thirdWaited);
    for (const char* id : {"1", "2", "3"}) {
        EXPECT_EQ(Md5(music + id + ".zip"), Md5(served + "/vault/music/s" + id + ".zip"));
        EXPECT_FALSE(fs::exists(music + id + ".zip.info"));
        EXPECT_TRUE(manager->IsDownloaded(id));
    }
    EXPECT_NE(nginx.AccessLog().find("/vault/music/s1.zip 206 \"bytes=0-\""), std::string::npos);

    // Requested again at "100": nothing starts.
    size_t before = Requests("s1.zip");
    manager->DownloadMusicFile(List(Song("1", "s1.zip")));
    Pump(500);
    EXPECT_EQ(Requests("s1.zip"), before);
    EXPECT_EQ(StatusOf("1"), "100");
}

TEST_F(Manager, TheListOnDiskIsUtf16WithItsDeclarationAndFallsBackToTheCopy) {
    StartManager();
    manager->DownloadMusicFile(List(Song("7", "s1.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("7") == "100"; }, kLimitMs));
    manager.reset();
    std::string bytes = ReadText(music + "musiclist.xml");
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    std::string decl = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";
    std::string wide;
    for (char c : decl) wide += std::string{c, '\0'};
    EXPECT_EQ(bytes.substr(2, wide.size()), wide);
    EXPECT_EQ(Shell("xmllint --noout '" + music + "musiclist.xml' 2>&1; echo $?"), "0\n");

    // A second start copies the good list to the backup; a broken list then falls back to it.
    StartManager();
    manager.reset();
    std::ofstream(music + "musiclist.xml", std::ios::trunc) << "<musiclist><music>broken";
    StartManager();
    EXPECT_EQ(StatusOf("7"), "100");
    EXPECT_TRUE(manager->IsDownloaded("7"));
}

TEST_F(Manager, ARestartMarksUnfinishedSongsStoppedAndStartsNothing) {
    StartManager();
    manager->DownloadMusicFile(List(Song("8", "big.zip") + Song("9", "s2.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("8") != "-1" && StatusOf("8") != "0"; }, kLimitMs));
    manager.reset();  // the client ends mid-download
    StartManager();
    EXPECT_EQ(StatusOf("8"), "-3");
    size_t before = Requests("big.zip");
    Pump(1000);
    EXPECT_EQ(Requests("big.zip"), before);
    EXPECT_EQ(StatusOf("8"), "-3");
    // Requested again, it resumes from the bytes written.
    manager->DownloadMusicFile(List(Song("8", "big.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("8") == "100"; }, kLimitMs));
    EXPECT_EQ(Md5(music + "8.zip"), Md5(served + "/vault/music/big.zip"));
    std::smatch resumed;
    std::string log = nginx.AccessLog();
    ASSERT_TRUE(std::regex_search(log, resumed, std::regex("/vault/music/big.zip 206 \"bytes=([0-9]+)-2097151\""))) << log;
    EXPECT_GT(std::stoul(resumed[1].str()), 0u);
}

TEST_F(Manager, UnsafeIdsAreRefusedAndDeleteRemovesADownload) {
    std::ofstream(install + "/evil.zip") << "sentinel";
    fs::create_directories(music);
    // A list written elsewhere with a bad id: dropped when loaded.
    std::ofstream(music + "musiclist.xml") << List(Song("../evil", "s1.zip", "100") + Song("5", "s1.zip", "100"));
    StartManager();
    EXPECT_EQ(StatusOf("../evil"), "none");
    EXPECT_EQ(StatusOf("5"), "100");
    manager->DownloadMusicFile(List(Song("a/b", "s1.zip") + Song("../evil", "s1.zip") + Song("", "s1.zip")));
    manager->DeleteMusicFile(List(Song("../evil", "")));
    Pump(500);
    EXPECT_TRUE(fs::exists(install + "/evil.zip"));
    EXPECT_EQ(manager->GetLocalMusicList().find("evil"), std::string::npos);
    EXPECT_EQ(manager->GetLocalMusicList().find("a/b"), std::string::npos);

    manager->DownloadMusicFile(List(Song("6", "big.zip")));
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(music + "6.zip.info") && StatusOf("6") != "0" && StatusOf("6") != "-1"; },
                          kLimitMs));
    EXPECT_TRUE(manager->DeleteMusicFile(List(Song("6", ""))));
    EXPECT_FALSE(fs::exists(music + "6.zip"));
    EXPECT_FALSE(fs::exists(music + "6.zip.download"));
    EXPECT_FALSE(fs::exists(music + "6.zip.info"));
    EXPECT_EQ(StatusOf("6"), "none");
}

// A song the server does not have ends failed, once, in the list and in the window.
TEST_F(Manager, AMissingSongFailsAndTheWindowIsTold) {
    StartManager();
    manager->DownloadMusicFile(List(Song("4", "nothere.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("4") == "-2"; }, kLimitMs)) << manager->GetLocalMusicList();
    auto told = [&] {
        return std::count_if(window->texts.begin(), window->texts.end(),
                             [](const std::string& t) { return t.find("|4,-2") != std::string::npos; });
    };
    ASSERT_TRUE(PumpUntil([&] { return told() > 0; }, kLimitMs));
    Pump(500);
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(Requests("nothere.zip"), 1u);
    EXPECT_EQ(StatusOf("4"), "-2");
    EXPECT_FALSE(fs::exists(music + "4.zip"));
    EXPECT_FALSE(manager->IsDownloaded("4"));
}

TEST(ManagerAddress, UnsafeCharactersAreEncoded) {
    EXPECT_EQ(CDownLoadFileManager::MusicAddress("http://h", "a b/\"c'\x01歌.zip"),
              "http://h/vault/music/a%20b/%22c%27%01%E6%AD%8C.zip");
    EXPECT_FALSE(CDownLoadFileManager::ValidId(""));
    EXPECT_FALSE(CDownLoadFileManager::ValidId("a\\b"));
    EXPECT_FALSE(CDownLoadFileManager::ValidId("a\nb"));
    EXPECT_TRUE(CDownLoadFileManager::ValidId("1001"));
}

}  // namespace
