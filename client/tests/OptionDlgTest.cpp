// The options dialog on the real files: the password store and the skin description.
#include "client/web/OptionDlg.h"

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/base/PasswordStroage.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A missing file yields an empty string. The tests compare
// these reads taken before and after a dialog run to show that a file was left untouched.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the command through popen and returns everything it wrote to standard output. The exit
// status is ignored, and a failed popen gives an empty string, so callers judge the result by its
// text alone.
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

class OptionDlgTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory, and TAV_INSTALL_DIR points the dialog and the store at it.
    // The directory holds a skin whose window element has max="true" and width 1022, which the
    // layout and write-back checks rely on.
    void SetUp() override {
        char templ[] = "/tmp/tavoptXXXXXX";
        // mkdtemp fills in the XXXXXX of templ in place, and dir keeps a copy because templ lives
        // only in this function.
        dir = mkdtemp(templ);
        setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
        fs::create_directories(dir + "/Skin/Default");
        std::ofstream(SkinPath()) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<skin>\n  <window width=\"1022\" "
                                     "height=\"739\" max=\"true\"/>\n  <caption height=\"56\"/>\n</skin>\n";
    }
    // The variable is unset as well as the directory removed, so a later test never reads a
    // directory that no longer exists.
    void TearDown() override {
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(dir);
    }
    std::string SkinPath() const { return dir + "/Skin/Default/Skin.xml"; }
    std::string StorePath() const { return dir + "/q507.pi"; }
    // Stores two users, one with a non-ASCII name and password, with "bob" as last user and the
    // flag as asked. An ASSERT failure here ends only this helper, not the calling test.
    void TwoUsers(bool autoLogin) {
        CPasswordStroage store(dir);
        store.autoLogin = autoLogin;
        store.lastUser = "bob";
        store.SetAt("alice", "secret");
        store.SetAt("鲍勃", "密码");
        ASSERT_TRUE(store.Save());
    }
    // The store's text through the system's own tools.
    std::string StoreText() { return Shell("base64 -d '" + StorePath() + "' | iconv -f UTF-16LE -t UTF-8"); }
    // Runs the dialog, ticks "自动登录" as asked and ends it with the given button.
    int RunDialog(std::function<void(COptionDlg&)> end, int autoLogin = -1) {
        // exec runs its own event loop and blocks, so the tick and the ending click are queued on
        // a 50 ms timer that fires inside that loop. autoLogin -1 leaves the box as loaded; 1
        // ticks it and 0 clears it.
        COptionDlg dlg;
        QTimer::singleShot(50, &dlg, [&] {
            // Controls are found by an object name equal to their control id written in decimal.
            auto* box = dlg.findChild<QCheckBox*>(QString::number(CSetting::IDC_AUTO_LOGIN));
            if (box && autoLogin >= 0) box->setChecked(autoLogin == 1);
            end(dlg);
        });
        // Returns exec's result. Clicking button 1 is expected to give 1, as checked in
        // OkWritesTheFlagAndKeepsEveryUser.
        return dlg.exec();
    }
    static std::function<void(COptionDlg&)> Click(int id) {
        return [id](COptionDlg& d) { QTest::mouseClick(d.findChild<QPushButton*>(QString::number(id)), Qt::LeftButton); };
    }

    std::string dir;
};

// The store has auto-login on and the skin has max="true", so both boxes must come up ticked. The
// maximise box is shown disabled.
TEST_F(OptionDlgTest, LayoutAndStoredValues) {
    TwoUsers(true);
    COptionDlg dlg;
    QTimer::singleShot(50, &dlg, [&] {
        EXPECT_EQ(dlg.size(), QSize(500, 300));
        EXPECT_EQ(dlg.findChild<QPushButton*>("1")->geometry(), QRect(309, 254, 57, 27));
        EXPECT_EQ(dlg.findChild<QPushButton*>("2")->geometry(), QRect(389, 254, 57, 27));
        EXPECT_EQ(dlg.findChild<QPushButton*>("1005")->geometry(), QRect(448, 9, 18, 17));
        EXPECT_EQ(dlg.findChild<QPushButton*>("5312")->geometry(), QRect(25, 50, 115, 30));
        COneOption* page = dlg.Control().Page(COptionControl::kSettingPage);
        if (!page) {
            ADD_FAILURE() << "no settings page";
            dlg.reject();
            return;
        }
        // The page origin is the sum of the offsets: x = 30 + 50 + 61 = 141 and y = 20 + 14 = 34.
        EXPECT_EQ(page->geometry(), QRect(30 + 50 + 61, 20 + 14, 250, 150));
        auto* autoLogin = page->findChild<QCheckBox*>("1019");
        auto* maximise = page->findChild<QCheckBox*>("1020");
        EXPECT_TRUE(autoLogin->isChecked());
        EXPECT_TRUE(maximise->isChecked());
        EXPECT_FALSE(maximise->isEnabled());
        // The point (240, 140) lies inside the 250×150 page, near its bottom-right corner, so this
        // checks the page's own background is painted white.
        EXPECT_EQ(QColor(page->grab().toImage().pixel(240, 140)), QColor(255, 255, 255));
        if (const char* path = getenv("TAV_SCREENSHOT")) dlg.grab().save(path);
        dlg.reject();
    });
    dlg.exec();
}

// The options command waits for no answer: it opens the dialog over the frame, window-modal, once
// the frame is on the screen, and returns at once; the dialog goes once answered.
TEST_F(OptionDlgTest, CommandOpensOverTheFrameAndReturns) {
    QWidget frame;
    COptionDlg::Show(&frame);
    QPointer<QDialog> dlg;
    for (QDialog* d : frame.findChildren<QDialog*>())
        if (dynamic_cast<COptionDlg*>(d)) dlg = d;
    ASSERT_TRUE(dlg);
    // Show creates the dialog at once but it appears only after the frame is shown.
    EXPECT_FALSE(dlg->isVisible());
    frame.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->isVisible(); }));
    EXPECT_EQ(dlg->windowModality(), Qt::WindowModal);
    QTest::keyClick(dlg, Qt::Key_Escape);
    // The QPointer turns null once the dialog object is deleted, so this checks that answering the
    // dialog also destroys it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.isNull(); }));
}

TEST_F(OptionDlgTest, CancelAndCloseChangeNothing) {
    TwoUsers(false);
    const std::string store = Slurp(StorePath()), skin = Slurp(SkinPath());
    // Id 2 and IDC_CLOSE are both tried, each after ticking the box that the store holds as off.
    // Unchanged files therefore show that the tick was dropped.
    for (int id : {2, static_cast<int>(COptionDlg::IDC_CLOSE)}) {
        RunDialog(Click(id), 1);
        EXPECT_EQ(Slurp(StorePath()), store) << id;
        EXPECT_EQ(Slurp(SkinPath()), skin) << id;
    }
    RunDialog([](COptionDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 1);
    EXPECT_EQ(Slurp(StorePath()), store);
}

TEST_F(OptionDlgTest, OkWritesTheFlagAndKeepsEveryUser) {
    TwoUsers(false);
    const std::string before = StoreText();
    // The decoded store starts with the auto-login digit and a carriage return; TwoUsers(false)
    // makes it "0\r".
    ASSERT_EQ(before.substr(0, 2), "0\r");
    EXPECT_EQ(RunDialog(Click(1), 1), 1);
    // Only the first character may change, so both users, their order and their passwords survive
    // the write.
    EXPECT_EQ(StoreText(), "1" + before.substr(1));
    struct stat st {};
    ASSERT_EQ(stat(StorePath().c_str(), &st), 0);
    // The rewritten store keeps mode 0600, and no ".tmp" file is left beside it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(StorePath() + ".tmp"));
    // The login dialog's store reads the same users.
    CPasswordStroage store(dir);
    store.Load();
    EXPECT_TRUE(store.autoLogin);
    EXPECT_EQ(store.Users().size(), 2u);
    std::string password;
    EXPECT_TRUE(store.Lookup("鲍勃", &password));
    EXPECT_EQ(password, "密码");

    // The skin is written back as UTF-16LE with a byte-order mark and a declaration,
    // with the value the disabled box showed.
    const std::string skin = Slurp(SkinPath());
    ASSERT_GE(skin.size(), 2u);
    // FF FE is the UTF-16LE byte-order mark.
    EXPECT_EQ(skin.substr(0, 2), std::string("\xFF\xFE", 2));
    std::string utf8 = Shell("iconv -f UTF-16LE -t UTF-8 '" + SkinPath() + "'");
    EXPECT_NE(utf8.find("<?xml version=\"1.0\""), std::string::npos) << utf8;
    EXPECT_NE(utf8.find("max=\"true\""), std::string::npos) << utf8;
    EXPECT_NE(utf8.find("width=\"1022\""), std::string::npos) << utf8;
    pugi::xml_document doc;  // as the main frame reads it
    // pugixml detects the encoding from the byte-order mark, so this read matches the main
    // frame's.
    ASSERT_TRUE(doc.load_file(SkinPath().c_str()));
    EXPECT_EQ(std::string(doc.child("skin").child("window").attribute("max").as_string()), "true");
}

TEST_F(OptionDlgTest, MissingStoreGetsTheFlagAlone) {
    // Each pass deletes the store first, so the written file holds only the flag digit and "\r":
    // "1\r" on the first pass, then "0\r".
    for (int on : {1, 0}) {
        fs::remove(StorePath());
        RunDialog(Click(1), on);
        EXPECT_EQ(StoreText(), on ? "1\r" : "0\r");
    }
}

TEST_F(OptionDlgTest, UnreadableFilesStayUntouched) {
    // The store is not base64 and the skin is cut off mid-attribute. OK still returns 1, but
    // neither file may change.
    std::ofstream(StorePath()) << "this is not base64!";
    std::ofstream(SkinPath()) << "<skin><window max=\"tr";
    const std::string store = Slurp(StorePath()), skin = Slurp(SkinPath());
    EXPECT_EQ(RunDialog(Click(1), 1), 1);
    EXPECT_EQ(Slurp(StorePath()), store);
    EXPECT_EQ(Slurp(SkinPath()), skin);
    // A skin without its window element is not rewritten either.
    std::ofstream(SkinPath()) << "<skin><caption height=\"56\"/></skin>";
    const std::string noWindow = Slurp(SkinPath());
    RunDialog(Click(1), 1);
    EXPECT_EQ(Slurp(SkinPath()), noWindow);
}

}  // namespace
