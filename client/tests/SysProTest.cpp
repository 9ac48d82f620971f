// The system check: its four checks on fixtures, and the dialog with checks put in by the test.
#include "client/web/SysPro.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/skin/PictureEx.h"
#include "common/Profile.h"
#include "platform/AudioDevice.h"
#include "platform/Registry.h"
#include "platform/Video.h"
#include "platform/ui/tests/UiTestUtil.h"

namespace fs = std::filesystem;
using tav::ui::test::PumpUntil;

namespace {

class SysProTest : public ::testing::Test {
protected:
    // Install and registry directories both live under the test's temp directory. The BMP folder
    // is copied in for the dialog's pictures. TavMusic.ini starts with CRLF lines and no
    // AutoDetect key.
    void SetUp() override {
        char templ[] = "/tmp/tavsysXXXXXX";
        dir = mkdtemp(templ);
        setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
        setenv("TAV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        fs::copy(TAV_DATA_DIR "/BMP", dir + "/BMP");
        std::ofstream(dir + "/TavMusic.ini") << "[Client]\r\nAutoUpdate=0\r\n";
    }
    void TearDown() override {
        unsetenv("TAV_INSTALL_DIR");
        unsetenv("TAV_REGISTRY_DIR");
        fs::remove_all(dir);
    }
    std::string AutoDetect() { return tav::ProfileGetString("Client", "AutoDetect", "<none>", dir + "/TavMusic.ini"); }

    std::string dir;
};

TEST_F(SysProTest, CameraFromTheDeviceFolder) {
    fs::create_directories(dir + "/v4l");
    EXPECT_FALSE(tav::HasVideoCaptureDevice(dir + "/v4l"));
    // A video1 folder alone does not count; only video0 makes the check pass.
    fs::create_directories(dir + "/v4l/video1");  // not the first device
    EXPECT_FALSE(tav::HasVideoCaptureDevice(dir + "/v4l"));
    fs::create_directories(dir + "/v4l/video0");
    EXPECT_TRUE(tav::HasVideoCaptureDevice(dir + "/v4l"));
}

TEST_F(SysProTest, FlashVersionFromTheRegistry) {
    // With no FlashPlayer key the check fails. Each case then rewrites the same CurrentVersion
    // value.
    EXPECT_FALSE(CSystemDetect::CheckFlashVersion());  // no key
    struct Case {
        const char* version;
        bool passes;
    } cases[] = {{"10,0,45,2", true}, {"9,0,124,0", false}, {"11", false}, {"32,0,0,101", true}, {"", false}};
    for (auto& c : cases) {
        tav::RegistryKey key;
        ASSERT_EQ(key.Create(tav::RegistryHive::LocalMachine, "SOFTWARE\\Macromedia\\FlashPlayer"), 0);
        ASSERT_EQ(key.SetString("CurrentVersion", c.version), 0);
        EXPECT_EQ(CSystemDetect::CheckFlashVersion(), c.passes) << c.version;
    }
}

TEST_F(SysProTest, SoundOutputFromTheEngineSettings) {
    // ALSA's "null" device opens, while "hw:99,0" is expected to fail on the test machine.
    EXPECT_TRUE(tav::CanPlayAlsaPcm("null"));
    EXPECT_FALSE(tav::CanPlayAlsaPcm("hw:99,0"));
    // Through velaaudio.ini in the current directory, as the engine reads it.
    const fs::path before = fs::current_path();
    // CanPlayPcm reads velaaudio.ini from the current directory, so the test moves into dir and
    // moves back afterwards.
    fs::current_path(dir);
    struct Case {
        const char* settings;
        bool passes;
    } cases[] = {{"[Device]\nPlaybackDevice=null\n", true},
                 {"[Device]\nPlaybackDevice=hw:99,0\n", false},
                 {"[Device]\nBackend=file\nPlaybackDevice=hw:99,0\n", true},
                 {"[Device]\nBackend=other\n", false}};
    for (auto& c : cases) {
        std::ofstream(dir + "/velaaudio.ini") << c.settings;
        EXPECT_EQ(CSystemDetect::CanPlayPcm(), c.passes) << c.settings;
    }
    fs::current_path(before);
}

TEST_F(SysProTest, RowsTurnFromCheckingToTheirResults) {
    for (QSize screen : {QSize(1024, 768), QSize(1280, 720)}) {
        // The checks are injected: camera passes, flash fails and sound passes. screenOk depends
        // only on height, so 1024×768 passes and 1280×720 fails.
        CSystemDetect::Checks checks;
        checks.camera = [] { return true; };
        checks.flash = [] { return false; };
        checks.sound = [] { return true; };
        checks.screen = screen;
        CSysPro dlg(nullptr, checks);
        const bool screenOk = screen.height() >= 768;
        QTimer::singleShot(0, &dlg, [&] {
            // State codes as used here: 0 never checked, 1 passed, 3 failed and 4 checking. Rows
            // 2, 4, 6 and 7 hold camera, flash, sound and screen, as the injected results show.
            if (!PumpUntil([&] { return dlg.RecordedState(7) == (screenOk ? 1 : 3); }, 60000)) {
                ADD_FAILURE() << "the check did not end";
                // Even on timeout the dialog is ended, so exec returns and the loop goes on.
                dlg.OnOK();
                return;
            }
            EXPECT_EQ(dlg.RecordedState(2), 1);
            EXPECT_EQ(dlg.RecordedState(4), 3);
            EXPECT_EQ(dlg.RecordedState(6), 1);
            EXPECT_EQ(dlg.RecordedState(1), 0);  // never checked
            const QColor green(119, 172, 22), red(255, 0, 0);
            struct Row {
                int item;
                const char* text;
                QColor colour;
                int grey;
            } rows[] = {{2, "检测成功", green, 245},
                        {4, "检测失败", red, 241},
                        {6, "检测成功", green, 237},
                        {7, screenOk ? "检测成功" : "检测失败", screenOk ? green : red, 235}};
            for (auto& r : rows) {
                QLabel* state = dlg.StateText(r.item);
                EXPECT_EQ(state->text(), QString::fromUtf8(r.text)) << r.item;
                EXPECT_EQ(state->palette().color(QPalette::WindowText), r.colour) << r.item;
                EXPECT_EQ(state->palette().color(QPalette::Window), QColor(r.grey, r.grey, r.grey)) << r.item;
                // A row's state label is named 1123 + item, so item 2 gives "1125". "1123" itself
                // is the download link label used below.
                EXPECT_EQ(state->objectName(), QString::number(1123 + r.item));
                EXPECT_TRUE(dlg.Icon(r.item)->Frames().empty());  // a still icon
                EXPECT_EQ(dlg.Icon(r.item)->PictureSize(), QSize(16, 13));
            }
            // Rows 1, 3 and 5 show no state text.
            for (int hidden : {1, 3, 5}) EXPECT_FALSE(dlg.StateText(hidden)->isVisible()) << hidden;
            EXPECT_EQ(dlg.findChild<QLabel*>("1107")->palette().color(QPalette::WindowText), QColor(253, 177, 8));
            EXPECT_EQ(dlg.findChild<QLabel*>("1123")->palette().color(QPalette::WindowText), QColor(12, 81, 148));
            EXPECT_EQ(dlg.findChild<QLabel*>("1110")->text(), QStringLiteral("1.建议安装摄像头"));
            EXPECT_FALSE(dlg.findChild<QLabel*>("1109")->isVisible());
            EXPECT_EQ(dlg.findChild<QPushButton*>("1")->geometry(), QRect(415, 302, 54, 22));
            if (const char* path = getenv("TAV_SCREENSHOT")) dlg.grab().save(path);
            dlg.OnOK();
        });
        dlg.exec();
        EXPECT_FALSE(dlg.CheckRunning());
    }
}

TEST_F(SysProTest, TheCheckingIconIsAnimated) {
    CSystemDetect::Checks checks;
    std::atomic<bool> release{false};
    // The camera check blocks until release is set, which holds row 2 in the checking state.
    checks.camera = [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    checks.screen = QSize(1024, 768);
    CSysPro dlg(nullptr, checks);
    QTimer::singleShot(0, &dlg, [&] {
        EXPECT_TRUE(PumpUntil([&] { return dlg.RecordedState(2) == 4; }, 60000));
        EXPECT_GT(dlg.Icon(2)->Frames().size(), 1u);
        EXPECT_TRUE(dlg.Icon(2)->IsPlaying());
        EXPECT_EQ(dlg.StateText(2)->text(), QStringLiteral("正在检测"));
        // Release comes before OnOK because closing waits for a running check, as
        // ClosingDuringASlowCheckStopsBetweenItems shows.
        release = true;
        dlg.OnOK();
    });
    dlg.exec();
}

// Run on displays of two sizes by xvfb-run (see CMakeLists.txt); skipped elsewhere.
TEST_F(SysProTest, ScreenOfTheDisplay) {
    // TAV_EXPECT_SCREEN holds the state code expected for the display, 1 or 3.
    const char* expect = getenv("TAV_EXPECT_SCREEN");
    if (!expect) GTEST_SKIP() << "needs a display of a known size";
    // checks.screen is left unset here so the dialog measures the real display.
    CSystemDetect::Checks checks;  // the screen is read from the display
    checks.camera = checks.flash = checks.sound = [] { return true; };
    CSysPro dlg(nullptr, checks);
    QTimer::singleShot(0, &dlg, [&] {
        EXPECT_TRUE(PumpUntil([&] { return dlg.RecordedState(7) == 1 || dlg.RecordedState(7) == 3; }, 60000));
        dlg.OnOK();
    });
    dlg.exec();
    EXPECT_EQ(dlg.RecordedState(7), atoi(expect));
}

TEST_F(SysProTest, DontShowAgainWritesAutoDetect) {
    for (bool check : {false, true}) {
        CSystemDetect::Checks checks;
        checks.screen = QSize(1024, 768);
        CSysPro dlg(nullptr, checks);
        QTimer::singleShot(0, &dlg, [&] {
            dlg.findChild<QCheckBox*>("1101")->setChecked(check);
            QTest::mouseClick(dlg.findChild<QPushButton*>("1"), Qt::LeftButton);
        });
        dlg.exec();
        EXPECT_EQ(AutoDetect(), check ? "1" : "<none>") << check;
    }
}

TEST_F(SysProTest, ClosingDuringASlowCheckStopsBetweenItems) {
    std::atomic<int> cameraCalls{0}, laterCalls{0};
    std::atomic<bool> release{false};
    CSystemDetect::Checks checks;
    checks.camera = [&] {
        ++cameraCalls;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    checks.flash = [&] {
        ++laterCalls;
        return true;
    };
    // Sound gets a copy of the flash function, which captures the same laterCalls, so either one
    // running counts.
    checks.sound = checks.flash;
    checks.screen = QSize(1024, 768);
    CSysPro dlg(nullptr, checks);
    QTimer::singleShot(0, &dlg, [&] {
        // Waits until the camera check has started and row 2 shows checking.
        EXPECT_TRUE(PumpUntil([&] { return cameraCalls == 1 && dlg.RecordedState(2) == 4; }, 60000));
        // The camera check is still running when the dialog closes; closing waits for it
        // and ends the check there.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            release = true;
        });
        dlg.OnOK();
        releaser.join();
        EXPECT_FALSE(dlg.CheckRunning());
    });
    dlg.exec();
    // Events are processed for 100 ms after exec. Row 2 must still read checking, and neither
    // flash nor sound may have run.
    tav::ui::test::Pump(100);  // a result posted late is dropped
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(dlg.RecordedState(2), 4);
}

TEST_F(SysProTest, DownloadLinkOpensThePage) {
    std::string opened;
    // OpenUrl returns a replaceable function by reference. The old one is saved here and put back
    // after the test.
    auto saved = CSysPro::OpenUrl();
    CSysPro::OpenUrl() = [&](const std::string& url) { opened = url; };
    CSystemDetect::Checks checks;
    checks.screen = QSize(1024, 768);
    CSysPro dlg(nullptr, checks);
    QTimer::singleShot(0, &dlg, [&] {
        // Clicking the "1123" label must open kFlashPage through that function.
        QTest::mouseClick(dlg.findChild<QLabel*>("1123"), Qt::LeftButton);
        dlg.OnOK();
    });
    dlg.exec();
    CSysPro::OpenUrl() = saved;
    EXPECT_EQ(opened, CSysPro::kFlashPage);
}

}  // namespace
