#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "common/TextConv.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

class InFolder : public testing::Test {
protected:
    void SetUp() override {
        old_ = tav::CurrentDirectory();
        dir_ = fs::temp_directory_path() / ("tav-client-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(tav::SetCurrentDirectory(dir_.string()));
    }
    void TearDown() override {
        tav::SetCurrentDirectory(old_);
        fs::remove_all(dir_);
    }
    static std::string ReadAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string old_;
    fs::path dir_;
};

}  // namespace

TEST_F(InFolder, LogFileIsUtf16LeNumberedAndFlushedPerLine) {
    CVelaTavBaseLog log;
    EXPECT_EQ(log.WriteLog("%s", "before"), -1);
    ASSERT_TRUE(log.InitLog(false));
    EXPECT_TRUE(log.InitLog(false));
    EXPECT_EQ(GetCurrentLogFileName(), log.FileName());
    EXPECT_TRUE(std::regex_match(log.FileName(), std::regex(".*/log/TAV[0-9]{14}\\.log")));

    EXPECT_GT(log.WriteLog("[FUNCS]room %d %s", 5, "房间"), 0);
    log.WriteText("100% sure %s");  // its own text, never a format
    log.AddSecret("ab12-SECRET");
    TavLog("[FLASH_LOG]key=%s", "ab12-SECRET");

    // Read while the log is still open: every line is already on disk.
    std::string bytes = ReadAll(log.FileName());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
    std::string text = tav::Utf16LeBytesToUtf8(bytes);
    std::regex line(R"(\[(\d{14})\]\[TavMusicVelaApp\]\[(\d+)\]\[(.*)\]\r\n)");
    std::vector<std::string> texts;
    std::string stamp;
    int n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it, ++n) {
        EXPECT_EQ((*it)[2].str(), std::to_string(n));
        texts.push_back((*it)[3].str());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Log Inited", "[FUNCS]room 5 房间", "100% sure %s",
                                               "[FLASH_LOG]key=***"}));
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// A room link's key is masked wherever the link stands in a line, before any key is known.
TEST_F(InFolder, RoomLinkKeysNeverReachTheLog) {
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"-d q507://Function=NewWin&RoomID=77&UserID=101&AuthID=KEY1", "-d q507://Function=NewWin&RoomID=77&UserID=101&AuthID=***"},
        {"-d \"q507://Function=NewWin&AuthID=KEY2&RoomID=77\"", "-d \"q507://Function=NewWin&AuthID=***&RoomID=77\""},
        {"Navigate URL [tavmc://Function=NewWin&AuthID=\"KEY3&x\"&RoomID=9]",
         "Navigate URL [tavmc://Function=NewWin&AuthID=\"***\"&RoomID=9]"},
        {"a AuthID=KEY4& b AuthID=KEY5", "a AuthID=***& b AuthID=***"},
        {"AuthID=", "AuthID=***"},
    };
    CVelaTavBaseLog log;
    ASSERT_TRUE(log.InitLog(false));
    for (const auto& c : cases) log.WriteText(c.line);
    TavLog("command: [%s]", "Function=NewWin&AuthID=KEY6");
    std::string text = tav::Utf16LeBytesToUtf8(ReadAll(log.FileName()));
    for (const auto& c : cases) EXPECT_NE(text.find(std::string("][") + c.logged + "]\r\n"), std::string::npos) << c.line;
    EXPECT_NE(text.find("[command: [Function=NewWin&AuthID=***]]"), std::string::npos) << text;
    EXPECT_EQ(text.find("KEY"), std::string::npos) << text;
}

TEST_F(InFolder, ConcurrentLinesNeverInterleave) {
    CVelaTavBaseLog log;
    ASSERT_TRUE(log.InitLog(false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) log.WriteLog("[T%d] line %d", t, i);
        });
    for (auto& th : threads) th.join();
    std::string text = tav::Utf16LeBytesToUtf8(ReadAll(log.FileName()));
    std::regex line(R"(\[\d{14}\]\[TavMusicVelaApp\]\[(\d+)\]\[(Log Inited|\[T\d\] line \d+)\]\r\n)");
    int n = 0;
    size_t consumed = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it, ++n) {
        EXPECT_EQ((*it)[1].str(), std::to_string(n));
        consumed += static_cast<size_t>(it->length());
    }
    EXPECT_EQ(n, 1001);
    EXPECT_EQ(consumed, text.size());
}

TEST_F(InFolder, ConsoleMirrorsLinesAfterTheFirst) {
    CVelaTavBaseLog log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(log.InitLog(true));
    log.WriteLog("[FUNCS]%s", "shown");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Log Inited"), std::string::npos);
    EXPECT_NE(out.find("[TavMusicVelaApp][1][[FUNCS]shown]\n"), std::string::npos) << out;
}

TEST_F(InFolder, UnwritableFolderLeavesLogClosed) {
    fs::create_directories(dir_ / "ro");
    std::ofstream(dir_ / "ro" / "log") << "a file, not a folder";
    ASSERT_TRUE(tav::SetCurrentDirectory((dir_ / "ro").string()));
    CVelaTavBaseLog log;
    EXPECT_FALSE(log.InitLog(false));
    EXPECT_EQ(log.FileName(), "");
    EXPECT_EQ(log.WriteLog("x"), -1);
}

TEST_F(InFolder, ClientSettings) {
    std::string path = ClientSettingsPath(dir_.string());
    EXPECT_EQ(ReadClientSetting("VodURL", path), "");
    std::ofstream(path) << "[Client]\r\nVodURL=" << std::string(300, 'v') << "\r\nAutoDetect=0\r\n";
    EXPECT_EQ(ReadClientSetting("VodURL", path), std::string(259, 'v'));
    EXPECT_EQ(ReadClientSetting("AutoDetect", path), "0");
    EXPECT_EQ(WriteAutoDetect(path), 0);
    EXPECT_EQ(ReadClientSetting("AutoDetect", path), "1");
    EXPECT_EQ(ReadClientSetting("VodURL", path).size(), 259u);
    EXPECT_NE(WriteAutoDetect((dir_ / "none" / "TavMusic.ini").string()), 0);
}
