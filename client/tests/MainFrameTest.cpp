#include "client/ui/MainFrame.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/ui/WaitDialog.h"
#include "client/room/FlashView.h"
#include "client/room/tests/RoomFakes.h"
#include "client/skin/PictureEx.h"
#include "client/skin/Q507Button.h"
#include "client/skin/Q507CaptionBar.h"
#include "client/skin/Q507CtrlEx.h"
#include "client/skin/Q507Edit.h"
#include "client/skin/tests/SkinFixture.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace tav::ui;
using roomtest::FakeEngine;
using roomtest::Journal;
using tav::ui::test::PumpUntil;

namespace {

class FakeHall : public QWidget, public IHallView {
public:
    explicit FakeHall(QWidget* parent) : QWidget(parent) {}
    QWidget* Widget() override { return this; }
    RoomLinkInfo& LinkInfo() override { return link; }
    void CallScriptFunction(const std::string& f, const std::string& a) override { calls.emplace_back(f, a); }
    void Navigate(const std::string& url) override {
        if (onNavigate) onNavigate();
        navigations.push_back(url);
    }
    bool Called(const std::string& f, const std::string& a) const {
        for (auto& c : calls) {
            if (c.first == f && c.second == a) return true;
        }
        return false;
    }
    RoomLinkInfo link;
    std::vector<std::pair<std::string, std::string>> calls;
    std::vector<std::string> navigations;
    std::function<void()> onNavigate;
};

class FakeNotice : public QWidget, public INoticeView {
public:
    explicit FakeNotice(QWidget* parent) : QWidget(parent) {}
    QWidget* Widget() override { return this; }
    void ReceiveNotice(const std::string& t) override { notices.push_back(t); }
    std::vector<std::string> notices;
};

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tavframeXXXXXX";
        dir = mkdtemp(templ);
        WriteSettings("");
        setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
        // The shipped wait pictures, so the frame's flows play them.
        std::filesystem::create_directories(dir + "/BMP");
        for (const char* gif : {"wait.gif", "wait1.gif"}) {
            std::filesystem::copy_file(std::string(TAV_DATA_DIR) + "/BMP/" + gif, dir + "/BMP/" + gif);
        }
        auto& f = GetRoomFactories();
        f.engine = [this](IRoomListener& view) {
            journal.Add("EngineCreated " + std::to_string(++engines));
            listener = &view;
            if (onEngineCreated) onEngineCreated();
            auto fake = std::make_unique<FakeEngine>(journal);
            engine = fake.get();
            return fake;
        };
        if (scripted) f.movie = [this] { return MakeMovie(); };
        parts.hall = [this](CMainFrame& frame) {
            auto h = std::make_unique<FakeHall>(&frame);
            hall = h.get();
            return h;
        };
        parts.notice = [this](CMainFrame& frame) {
            auto n = std::make_unique<FakeNotice>(&frame);
            notice = n.get();
            return n;
        };
        // The real question; answered with `answer` once it is up (0 leaves it for the test).
        parts.query = [this](QWidget* parent) -> QDialog* {
            ++questions;
            QPointer<CQueryDialog> question = CQueryDialog::Question(parent);
            QTimer::singleShot(0, question, [this, question] {
                if (onQuestion) onQuestion();
                if (answer && question) question->done(answer);
            });
            return question;
        };
        parts.wait = [this](QWidget* parent, const std::string& picture) -> QDialog* {
            pictures.push_back(picture);
            return CWaitDialog::Make(parent, picture);
        };
        parts.tell = [this](QWidget*, const std::string& text) { told.push_back(text); };
        parts.systemCheck = [this](QWidget*) { ++systemChecks; };
        parts.options = [this](QWidget*) { ++optionDialogs; };
        app.authKey = "key-7";
    }
    void TearDown() override {
        delete frame.data();
        GetRoomFactories() = RoomFactories{};
        unsetenv("TAV_INSTALL_DIR");
        std::filesystem::remove_all(dir);
    }
    void WriteSettings(const std::string& extra) {
        std::ofstream(dir + "/TavMusic.ini") << "[Client]\r\nVodURL=http://vod.test/\r\n" << extra;
    }
    // A skin with the section buttons and the search box.
    void WriteFixtureSkin() {
        std::string controls;
        for (int id = 1200; id <= 1206; ++id) controls += skintest::ButtonXml(id, "left", 200 + (id - 1200) * 50, 0, 40, 20);
        controls += "<edit id=\"1302\" align=\"right\" alignwidth=\"100\" alignheight=\"0\" width=\"147\" height=\"24\"/>";
        skintest::WriteSkin(dir + "/Skin/Default", 60, controls, {1200, 1201, 1202, 1203, 1204, 1205, 1206},
                            "<window width=\"900\" height=\"600\"/>");
    }
    void MakeFrame() {
        frame = new CMainFrame(&app, parts);
        ASSERT_TRUE(frame->Create());
        frame->ShowFrame();
        hall->link.RoomID = "5";
        hall->link.UserID = "7";
        hall->link.AuthID = "old";
        hall->link.AGIP = "10.0.0.1";
        hall->link.AGPort = "8000";
        hall->link.SeedPort = "26893";
        hall->link.RoomName = "房间<&>";
    }
    std::unique_ptr<tav::ui::FlashMovie> MakeMovie() {
        auto m = std::make_unique<ScriptedMovie>();
        ScriptedMovie* raw = m.get();
        movie = raw;
        m->onDestroyed = [this, raw] {
            if (movie == raw) movie = nullptr;
        };
        m->Define("TavFlashRoomInit", [this](const FlashInvoke& call) -> std::optional<std::string> {
            initArgs.clear();
            for (auto& a : call.args) initArgs.push_back(a.text);
            waitAtInit = frame->WaitDialog() != nullptr;
            return "<true/>";
        });
        // The movie gets ready a little later, while the frame waits in its dialog.
        m->onPlay = [this, raw] {
            if (!autoReady) return;
            QTimer::singleShot(20, frame.data(), [this, raw] {
                if (movie == raw) raw->CallClient("TavAppReady", {});
            });
        };
        return m;
    }
    // The hall follows a link to room id, as its page does: its link becomes that room's (with
    // fields of its own), then the frame is told.
    void Follow(int id) {
        const std::string n = std::to_string(id);
        hall->link.RoomID = n;
        hall->link.AGIP = "10.0.1." + n;
        hall->link.SeedPort = std::to_string(20000 + id);
        hall->link.RoomName = "房间" + n;
        PostAppMessage(frame.data(), WM_ENTER_ROOM, static_cast<uint64_t>(id), 0);
    }
    // What the movie of a room the hall followed is told, and the room's title.
    static std::vector<std::string> InitOf(int id) {
        return {std::to_string(id), "7", "key-7", "10.0.1." + std::to_string(id), "8000", "版本:1.50"};
    }
    static std::string TitleOf(int id) { return "房间" + std::to_string(id) + "(ID:" + std::to_string(id) + ")"; }
    // The frame's own room: its view with the fields of that room's link, and the link it keeps.
    ::testing::AssertionResult RoomIs(int id) {
        const std::string n = std::to_string(id);
        CFlashView* view = frame->RoomView();
        const RoomLinkInfo* link = frame->RoomLink();
        if (!view || !link) return ::testing::AssertionFailure() << "no room";
        if (link->RoomID != n || link->SeedPort != std::to_string(20000 + id))
            return ::testing::AssertionFailure() << "the frame keeps room " << link->RoomID << "'s link";
        if (view->Ready() && (view->m_strRoomID != n || view->m_strSeedPort != link->SeedPort))
            return ::testing::AssertionFailure() << "the view has room " << view->m_strRoomID;
        return ::testing::AssertionSuccess();
    }
    void EnterRoom(uint64_t id, int64_t lParam = 0) {
        initArgs.clear();
        PostAppMessage(frame.data(), WM_ENTER_ROOM, id, lParam);
        ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
    }
    // A wait dialog of the frame is up or waits for the frame.
    bool Waiting() const { return frame && frame->WaitDialog(); }
    // Wait dialogs on the screen or waiting to show, as the user would get to see them. A closed
    // one has left the screen, although its title stays registered until its deferred deletion.
    static int WaitDialogsLeft() {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += dynamic_cast<CWaitDialog*>(w) && (w->isVisible() || ShowPending(w));
        return n;
    }
    void MovieCalls(const std::string& name, const std::vector<std::string>& args) {
        ASSERT_NE(movie, nullptr);
        movie->CallClient(name, args);
    }

    bool scripted = true;
    bool autoReady = true;  // each room's movie gets ready by itself
    std::string dir;
    Journal journal;
    std::function<void()> onEngineCreated, onQuestion;
    FrameParts parts;
    CMainFrame::AppData app;
    QPointer<CMainFrame> frame;
    FakeHall* hall = nullptr;
    FakeNotice* notice = nullptr;
    ScriptedMovie* movie = nullptr;
    int answer = IDOK, questions = 0, systemChecks = 0, optionDialogs = 0, engines = 0;
    IRoomListener* listener = nullptr;  // the last room view
    FakeEngine* engine = nullptr;       // its engine
    bool waitAtInit = true;
    std::vector<std::string> pictures, initArgs, told;
};

const std::vector<std::string> kHallInit = {"5", "7", "key-7", "10.0.0.1", "8000", "版本:1.50"};

}  // namespace

TEST_F(MainFrameTest, EnteringARoomInitialisesTheMovieFromInsideTheWait) {
    MakeFrame();
    EnterRoom(5);
    EXPECT_EQ(initArgs, kHallInit);
    EXPECT_FALSE(waitAtInit);  // the wait dialog went before the movie's initialisation
    EXPECT_EQ(pictures, std::vector<std::string>{""});
    EXPECT_EQ(WaitDialogsLeft(), 0);
    ASSERT_FALSE(notice->notices.empty());
    EXPECT_EQ(notice->notices.back(), "房间<&>(ID:5)");
    EXPECT_EQ(frame->RoomTitle(), "房间<&>(ID:5)");
    CFlashView* view = frame->RoomView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(hall->isVisible());
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeRoom);
    EXPECT_EQ(view->m_nUserID, 7);
    EXPECT_EQ(view->m_strRoomID, "5");
    EXPECT_EQ(view->m_strSeedPort, "26893");
    EXPECT_EQ(hall->link.AuthID, "key-7");
    EXPECT_EQ(view->geometry(), QRect(0, frame->CaptionBar()->Height() + 25, frame->width(),
                                      frame->height() - frame->CaptionBar()->Height() - 25));
}

TEST_F(MainFrameTest, CommandLineRoomUsesTheApplicationsLinkOnce) {
    MakeFrame();
    app.roomLink.RoomID = "9";
    app.roomLink.UserID = "3";
    app.roomLink.AuthID = "cmd-key";
    app.roomLink.RoomName = "命令行";
    EnterRoom(9, 1);
    EXPECT_EQ(initArgs, (std::vector<std::string>{"9", "3", "cmd-key", "", "", "版本:1.50"}));
    EXPECT_EQ(frame->RoomTitle(), "命令行(ID:9)");
    EnterRoom(5, 0);  // the next room comes from the hall
    EXPECT_EQ(initArgs, kHallInit);
}

TEST_F(MainFrameTest, AnotherRoomAsksAndTakesTheOldRoomDownFirst) {
    MakeFrame();
    EnterRoom(5);
    QPointer<CFlashView> first = frame->RoomView();

    answer = IDCANCEL;
    Follow(6);
    ASSERT_TRUE(PumpUntil([&] { return questions == 1 && !frame->Question(); }));
    EXPECT_EQ(frame->RoomView(), first.data());
    EXPECT_FALSE(journal.Has("RoomOut"));

    // The movie shows the hall, whose link the user follows: the old room's title goes from
    // the notice line with the room.
    MovieCalls("TavAppNaviage", {"link"});
    ASSERT_TRUE(PumpUntil([&] { return hall->isVisible(); }));
    EXPECT_EQ(notice->notices.back(), "房间<&>(ID:5)");
    answer = IDOK;
    bool oldGoneBeforeNew = false;
    std::string noticeAtNew;
    onEngineCreated = [&] {
        oldGoneBeforeNew = first.isNull() && journal.Has("RoomOut");
        noticeAtNew = notice->notices.back();
    };
    hall->link.RoomID = "6";
    EnterRoom(6);
    EXPECT_EQ(questions, 2);
    EXPECT_TRUE(oldGoneBeforeNew);
    EXPECT_EQ(noticeAtNew, "大厅");
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(initArgs[0], "6");

    // The open room again: no question, it is only shown.
    frame->OnCommand(1200);
    EXPECT_FALSE(frame->RoomView()->isVisible());
    PostAppMessage(frame.data(), WM_ENTER_ROOM, 6, 0);
    ASSERT_TRUE(PumpUntil([&] { return frame->RoomView()->isVisible(); }));
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeRoom);
}

// While the question before another room waits for its answer, the open room may end, and more
// links may come. The question asks about the latest link, once; one about a room that has ended
// is taken back unanswered (nothing is entered), and a link to the open room brings it back.
TEST_F(MainFrameTest, WhatHappensWhileTheQuestionWaits) {
    enum Then { kMovieCloses, kPlayerEnds, kMoreLinks, kOpenRoomsLink, kCancel };
    for (Then then : {kMovieCloses, kPlayerEnds, kMoreLinks, kOpenRoomsLink, kCancel}) {
        SCOPED_TRACE(then);
        journal.lines.clear();
        told.clear();
        questions = engines = 0;
        MakeFrame();
        EnterRoom(5);
        QPointer<CFlashView> first = frame->RoomView();
        answer = 0;  // the test answers
        Follow(6);
        ASSERT_TRUE(PumpUntil([&] { return frame->Question() && frame->Question()->isVisible(); }));
        QPointer<QDialog> question = frame->Question();
        switch (then) {
            case kMovieCloses:
                MovieCalls("TavAppCloseFlash", {});
                break;
            case kPlayerEnds:
                first->OnMovieEnded();
                break;
            case kMoreLinks:
                for (int i = 0; i < 3; ++i) Follow(7);
                tav::ui::test::Pump(50);
                ASSERT_EQ(frame->Question(), question.data());
                ASSERT_NE(frame->AskedLink(), nullptr);
                EXPECT_EQ(frame->AskedLink()->RoomID, "7");
                question->done(IDOK);
                break;
            case kOpenRoomsLink:
                hall->link.RoomID = "5";
                PostAppMessage(frame.data(), WM_ENTER_ROOM, 5, 0);
                break;
            case kCancel:
                question->done(IDCANCEL);
                break;
        }
        ASSERT_TRUE(PumpUntil([&] { return !frame->Question() && !Waiting() && (then != kMoreLinks || !initArgs.empty()); }));
        tav::ui::test::Pump(50);
        tav::ui::test::FlushDeletes();
        EXPECT_TRUE(question.isNull() || !question->isVisible());
        EXPECT_EQ(questions, 1);
        switch (then) {
            case kMovieCloses:
            case kPlayerEnds:
                // Taken back: no answer, no other room.
                EXPECT_EQ(frame->RoomView(), nullptr);
                EXPECT_FALSE(journal.Has("EngineCreated 2"));
                EXPECT_EQ(frame->CaptionBar()->Mode(), kModeHall);
                EXPECT_TRUE(hall->isVisible());
                EXPECT_EQ(told.size(), then == kPlayerEnds ? 1u : 0u);
                break;
            case kMoreLinks:
                EXPECT_TRUE(first.isNull());
                EXPECT_TRUE(RoomIs(7));
                EXPECT_EQ(initArgs, InitOf(7));
                EXPECT_EQ(frame->RoomTitle(), TitleOf(7));
                EXPECT_EQ(frame->CaptionBar()->Mode(), kModeRoom);
                break;
            case kOpenRoomsLink:
            case kCancel:
                EXPECT_EQ(frame->RoomView(), first.data());
                EXPECT_FALSE(journal.Has("RoomOut"));
                break;
        }
        answer = IDOK;
        delete frame.data();
    }
}

// The room's warning (its seed server cannot be reached) waits inside the movie's call that opens
// the microphone, and meanwhile the room may end or another room replace it. The warning is then
// taken back unanswered, the movie's call returns, and the room's view and movie go after it.
TEST_F(MainFrameTest, WhatHappensWhileTheWarningWaits) {
    GetRoomFactories().messageBox = [](QWidget* owner, const std::string& text) -> QDialog* {
        return CQueryDialog::Warning(owner, text);
    };
    const std::string text = "网络连接异常：无法正常连接到演唱服务器";
    auto warning = [&]() -> CQueryDialog* {
        for (QDialog* d : frame->findChildren<QDialog*>()) {
            auto* q = dynamic_cast<CQueryDialog*>(d);
            if (q && q->Text() == text && q->isVisible()) return q;
        }
        return nullptr;
    };
    enum Then { kMovieCloses, kPlayerEnds, kAnotherRoom };
    for (Then then : {kMovieCloses, kPlayerEnds, kAnotherRoom}) {
        SCOPED_TRACE(then);
        told.clear();
        MakeFrame();
        EnterRoom(5);
        QPointer<CFlashView> view = frame->RoomView();
        QPointer<QWidget> control = view->FlashControl();
        ScriptedMovie* first = movie;
        IRoomListener* room = listener;
        bool shown = false, returned = false;
        engine->onMicOpen = [&] {
            room->ShowRoomWarning(text);
            returned = true;
        };
        QTimer::singleShot(0, frame.data(), [&] {
            // Inside the warning's wait.
            shown = PumpUntil([&] { return warning() != nullptr; });
            switch (then) {
                case kMovieCloses:
                    first->CallClient("TavAppCloseFlash", {});
                    break;
                case kPlayerEnds:
                    view->OnMovieEnded();
                    break;
                case kAnotherRoom:
                    Follow(6);
                    break;
            }
        });
        first->CallClient("TavAppMicrophoneOpen", {"<number>8</number>"});
        EXPECT_TRUE(shown);
        EXPECT_TRUE(returned);
        EXPECT_EQ(warning(), nullptr);
        // Nothing of the room is left once the event loop has run.
        ASSERT_TRUE(PumpUntil([&] {
            tav::ui::test::FlushDeletes();
            return view.isNull() && control.isNull();
        }));
        if (then == kAnotherRoom) {
            ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
            EXPECT_EQ(initArgs[0], "6");
        } else {
            EXPECT_EQ(frame->RoomView(), nullptr);
            EXPECT_EQ(told.size(), then == kPlayerEnds ? 1u : 0u);
        }
        EXPECT_EQ(warning(), nullptr);
        delete frame.data();
    }
}

// Room links that come while a room is entered. The latest link wins: a room whose entry the user
// has not seen (its wait dialog still waits for the minimised frame) is replaced without a
// question; one the user has seen asks once, however often the link comes. No wait dialog of a
// room that was replaced is ever shown, and none stays once the room is ready or left.
TEST_F(MainFrameTest, LinksWhileARoomIsEntered) {
    autoReady = false;
    answer = 0;
    auto waitsShown = [&] {
        int n = 0;
        for (CWaitDialog* w : frame->findChildren<CWaitDialog*>()) n += w->isVisible();
        return n;
    };
    auto ready = [&](int id) {
        initArgs.clear();
        ASSERT_NE(movie, nullptr);
        movie->CallClient("TavAppReady", {});
        ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
        EXPECT_EQ(initArgs, InitOf(id));
        EXPECT_TRUE(RoomIs(id));
    };
    enum Frame { kMinimised, kOnScreen, kMinimisedOnceSeen };
    for (Frame state : {kMinimised, kOnScreen, kMinimisedOnceSeen}) {
        SCOPED_TRACE(state == kMinimised ? "frame minimised" : state == kOnScreen ? "frame on the screen"
                                                                                   : "frame minimised once the entry was seen");
        const bool minimised = state == kMinimised;
        journal.lines.clear();
        questions = engines = 0;
        MakeFrame();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
        if (minimised) frame->showMinimized();
        Follow(78);
        ASSERT_TRUE(PumpUntil([&] { return Waiting(); }));
        QPointer<QDialog> firstWait = frame->WaitDialog();
        EXPECT_EQ(firstWait->isVisible(), !minimised);
        if (state == kMinimisedOnceSeen) {
            // The entry the user has seen goes with the frame; a link then still asks, once the
            // frame is back.
            frame->showMinimized();
            ASSERT_TRUE(PumpUntil([&] { return !firstWait->isVisible(); }));
        }
        for (int i = 0; i < 3; ++i) Follow(77);
        tav::ui::test::Pump(50);
        if (state == kMinimisedOnceSeen) {
            EXPECT_FALSE(journal.Has("RoomOut"));
            ASSERT_NE(frame->Question(), nullptr);
            EXPECT_FALSE(frame->Question()->isVisible());
            frame->showNormal();
        }
        if (minimised) {
            // Replaced without a question: the first room is stopped, its wait dialog never shows.
            EXPECT_EQ(questions, 0);
            EXPECT_TRUE(journal.Has("RoomOut"));
            EXPECT_TRUE(firstWait.isNull() || !firstWait->isVisible());
            frame->showNormal();
            ASSERT_TRUE(PumpUntil([&] { return waitsShown() == 1; }));
        } else {
            ASSERT_EQ(questions, 1);
            ASSERT_TRUE(PumpUntil([&] { return frame->Question() && frame->Question()->isVisible(); }));
            frame->Question()->done(IDOK);
            ASSERT_TRUE(PumpUntil([&] { return journal.Has("RoomOut") && waitsShown() == 1; }));
        }
        EXPECT_TRUE(firstWait.isNull() || !firstWait->isVisible());
        EXPECT_EQ(engines, 2);
        ready(77);
        tav::ui::test::Pump(50);
        EXPECT_EQ(waitsShown(), 0);
        EXPECT_EQ(questions, minimised ? 0 : 1);
        EXPECT_EQ(frame->CaptionBar()->Mode(), kModeRoom);

        // In the open room, minimised: two more links, one question, for the latest; its "确定"
        // enters that room and asks nothing more.
        frame->showMinimized();
        Follow(79);
        tav::ui::test::Pump(50);
        Follow(80);
        tav::ui::test::Pump(50);
        ASSERT_NE(frame->Question(), nullptr);
        EXPECT_EQ(frame->AskedLink()->RoomID, "80");
        EXPECT_FALSE(frame->Question()->isVisible());
        frame->showNormal();
        ASSERT_TRUE(PumpUntil([&] { return frame->Question() && frame->Question()->isVisible(); }));
        frame->Question()->done(IDOK);
        ASSERT_TRUE(PumpUntil([&] { return Waiting(); }));
        ready(80);
        tav::ui::test::Pump(50);
        EXPECT_EQ(questions, minimised ? 1 : 2);
        EXPECT_EQ(frame->Question(), nullptr);
        EXPECT_EQ(engines, 3);
        EXPECT_EQ(waitsShown(), 0);
        delete frame.data();
    }
}

// A room that gets ready while the question about another link waits is initialised from the link
// it was entered with, not from the hall's latest: its movie, its title and its addresses are its
// own, and stay so after "取消"; "确定" then enters the other room with that room's link.
TEST_F(MainFrameTest, RoomThatGetsReadyWhileTheQuestionWaitsKeepsItsOwnLink) {
    autoReady = false;
    answer = 0;
    for (int reply : {IDCANCEL, IDOK}) {
        SCOPED_TRACE(reply == IDOK ? "确定" : "取消");
        engines = 0;
        MakeFrame();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
        Follow(78);
        ASSERT_TRUE(PumpUntil([&] { return frame->WaitDialog() && frame->WaitDialog()->isVisible(); }));
        ScriptedMovie* first = movie;
        Follow(77);
        ASSERT_TRUE(PumpUntil([&] { return frame->Question() && frame->Question()->isVisible(); }));
        first->CallClient("TavAppReady", {});
        ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
        EXPECT_EQ(initArgs, InitOf(78));
        EXPECT_EQ(frame->RoomTitle(), TitleOf(78));
        EXPECT_EQ(notice->notices.back(), TitleOf(78));
        EXPECT_TRUE(RoomIs(78));
        ASSERT_NE(frame->Question(), nullptr) << "the question about room 77 waits on";
        initArgs.clear();
        frame->Question()->done(reply);
        if (reply == IDCANCEL) {
            tav::ui::test::Pump(50);
            EXPECT_EQ(engines, 1);
            EXPECT_TRUE(RoomIs(78));
            EXPECT_EQ(notice->notices.back(), TitleOf(78));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return engines == 2 && movie && movie != first; }));
            movie->CallClient("TavAppReady", {});
            ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
            EXPECT_EQ(initArgs, InitOf(77));
            EXPECT_EQ(notice->notices.back(), TitleOf(77));
            EXPECT_TRUE(RoomIs(77));
        }
        delete frame.data();
    }
}

// The command line's link belongs to the room entered with it. A room of the hall that follows
// one that never got ready (its player ended, or it was replaced during its entry, with or without
// the question) is initialised from the hall's link.
TEST_F(MainFrameTest, CommandLinesLinkStaysWithItsRoom) {
    autoReady = false;
    answer = IDOK;
    app.roomLink.RoomID = "9";
    app.roomLink.UserID = "3";
    app.roomLink.AuthID = "cmd-key";
    app.roomLink.RoomName = "命令行";
    enum Then { kEndsBeforeReady, kReplacedUnseen, kReplacedAfterTheQuestion };
    for (Then then : {kEndsBeforeReady, kReplacedUnseen, kReplacedAfterTheQuestion}) {
        SCOPED_TRACE(then);
        MakeFrame();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
        if (then == kReplacedUnseen) frame->showMinimized();
        PostAppMessage(frame.data(), WM_ENTER_ROOM, 9, 1);
        ASSERT_TRUE(PumpUntil([&] { return Waiting() && (then == kReplacedUnseen || frame->WaitDialog()->isVisible()); }));
        ASSERT_NE(frame->RoomLink(), nullptr);
        EXPECT_EQ(frame->RoomLink()->RoomID, "9");
        if (then == kEndsBeforeReady) {
            frame->RoomView()->OnMovieEnded();
            ASSERT_TRUE(PumpUntil([&] { return frame->RoomView() == nullptr && !Waiting(); }));
        }
        Follow(5);
        ASSERT_TRUE(PumpUntil([&] { return frame->RoomLink() && frame->RoomLink()->RoomID == "5" && movie; }));
        if (then == kReplacedUnseen) frame->showNormal();
        initArgs.clear();
        movie->CallClient("TavAppReady", {});
        ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
        EXPECT_EQ(initArgs, InitOf(5));
        EXPECT_EQ(frame->RoomTitle(), TitleOf(5));
        EXPECT_TRUE(RoomIs(5));
        delete frame.data();
    }
}

// A room shows only once it is ready. A link to the room being entered, like the room button, shows
// its entry: it takes a question about another link back, and brings back a wait dialog the user
// sent away (Esc), while the room goes on loading. An entry the user sent away is replaced by
// another room's link without a question, as one never seen. Two links that come before the frame
// takes either enter the latest only.
TEST_F(MainFrameTest, LinkToTheRoomBeingEnteredShowsItsEntry) {
    autoReady = false;
    answer = 0;
    MakeFrame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    auto waitUp = [&] { return frame->WaitDialog() && frame->WaitDialog()->isVisible(); };
    // Room 77 being entered, out of sight.
    auto entering77 = [&] {
        EXPECT_TRUE(RoomIs(77));
        EXPECT_FALSE(frame->RoomView()->isVisible());
        EXPECT_NE(frame->CaptionBar()->Mode(), kModeRoom);
        EXPECT_EQ(engines, 1);
    };
    Follow(78);
    Follow(77);
    ASSERT_TRUE(PumpUntil(waitUp));
    entering77();

    Follow(78);
    ASSERT_TRUE(PumpUntil([&] { return frame->Question() && frame->Question()->isVisible(); }));
    QPointer<QDialog> question = frame->Question();
    Follow(77);
    ASSERT_TRUE(PumpUntil([&] { return question.isNull() || !question->isVisible(); }));
    tav::ui::test::Pump(50);
    EXPECT_EQ(frame->Question(), nullptr);
    EXPECT_TRUE(waitUp());
    entering77();

    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "its link" : "the room button");
        QTest::keyClick(frame->WaitDialog(), Qt::Key_Escape);
        ASSERT_TRUE(PumpUntil([&] { return !frame->WaitDialog(); }));
        entering77();
        if (link) {
            Follow(77);
        } else {
            EXPECT_EQ(SendAppMessage(frame.data(), WM_COMMAND, kModeRoom), 1);
        }
        ASSERT_TRUE(PumpUntil(waitUp));
        entering77();
    }

    QTest::keyClick(frame->WaitDialog(), Qt::Key_Escape);
    ASSERT_TRUE(PumpUntil([&] { return !frame->WaitDialog(); }));
    Follow(78);
    ASSERT_TRUE(PumpUntil([&] { return frame->RoomLink() && frame->RoomLink()->RoomID == "78" && waitUp(); }));
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(journal.Has("RoomOut"));
    EXPECT_EQ(engines, 2);
    initArgs.clear();
    movie->CallClient("TavAppReady", {});
    ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty() && !Waiting(); }));
    EXPECT_EQ(initArgs, InitOf(78));
    EXPECT_TRUE(frame->RoomView()->isVisible());
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeRoom);
}

TEST_F(MainFrameTest, ClosingWithAPageNavigatesTheHallAfterTheRoomIsGone) {
    MakeFrame();
    EnterRoom(5);
    QPointer<CFlashView> view = frame->RoomView();
    bool roomGoneAtNavigate = false;
    hall->onNavigate = [&] { roomGoneAtNavigate = view.isNull() && frame->RoomView() == nullptr; };
    MovieCalls("TavAppCloseFlash", {"http://hall/back?a=1&b=<2>"});
    ASSERT_TRUE(PumpUntil([&] { return !hall->navigations.empty() && !Waiting(); }));
    EXPECT_TRUE(roomGoneAtNavigate);
    EXPECT_EQ(hall->navigations, std::vector<std::string>{"http://hall/back?a=1&b=<2>"});
    EXPECT_EQ(pictures.back(), dir + "/BMP/wait1.gif");
    EXPECT_TRUE(journal.Has("RoomOut"));
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeHall);
    EXPECT_TRUE(hall->isVisible());
    EXPECT_EQ(WaitDialogsLeft(), 0);
}

TEST_F(MainFrameTest, ClosingWithoutAPageLeavesTheHallWhereItWas) {
    MakeFrame();
    EnterRoom(5);
    MovieCalls("TavAppCloseFlash", {});
    ASSERT_TRUE(PumpUntil([&] { return frame->RoomView() == nullptr && !Waiting(); }));
    tav::ui::test::Pump(50);
    EXPECT_TRUE(hall->navigations.empty());
    EXPECT_TRUE(hall->isVisible());
}

TEST_F(MainFrameTest, MovieNavigationShowsTheHallAndKeepsTheRoom) {
    MakeFrame();
    EnterRoom(5);
    MovieCalls("TavAppNaviage", {"link<&>"});
    ASSERT_TRUE(PumpUntil([&] { return hall->Called("flash_link_command", "link<&>"); }));
    ASSERT_NE(frame->RoomView(), nullptr);
    EXPECT_FALSE(frame->RoomView()->isVisible());
    EXPECT_TRUE(hall->isVisible());
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeHall);

    EXPECT_EQ(SendAppMessage(frame.data(), WM_COMMAND, kModeRoom), 1);
    EXPECT_TRUE(frame->RoomView()->isVisible());
    EXPECT_EQ(notice->notices.back(), "房间<&>(ID:5)");
}

TEST_F(MainFrameTest, SectionCommandsDriveTheHallAndTheNoticeLine) {
    MakeFrame();
    EXPECT_EQ(SendAppMessage(frame.data(), WM_COMMAND, kModeRoom), 0);  // no room to show
    struct Case {
        int id;
        const char* notice;
    } cases[] = {{1200, "大厅"}, {1201, "创建房间"}, {1202, "歌手"}, {1204, "购买道具"}, {1205, "充值"}, {1206, "客服"}};
    for (const auto& c : cases) {
        EXPECT_EQ(SendAppMessage(frame.data(), WM_COMMAND, static_cast<uint64_t>(c.id)), 1);
        EXPECT_EQ(notice->notices.back(), c.notice);
        EXPECT_TRUE(hall->Called("head_link_command", std::to_string(c.id)));
        EXPECT_EQ(frame->CaptionBar()->Mode(), c.id);
    }
    SendAppMessage(frame.data(), WM_COMMAND, kCommandOptions);
    EXPECT_EQ(optionDialogs, 1);
    EXPECT_EQ(notice->notices.back(), "");
}

TEST_F(MainFrameTest, SearchAndProbeResultsGoToTheHallPage) {
    WriteFixtureSkin();
    MakeFrame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    auto* box = frame->findChild<CQ507Edit*>(QString::number(kSearchBoxId));
    ASSERT_NE(box, nullptr);
    auto searches = [&] {
        int n = 0;
        for (auto& c : hall->calls) n += c.first == "head_search_command";
        return n;
    };
    // The box's button: ignored while the box is empty.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(135, 10));
    EXPECT_EQ(searches(), 0);
    box->setText(QStringLiteral("月亮代表我的心"));
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(135, 10));
    EXPECT_TRUE(hall->Called("head_search_command", "月亮代表我的心"));
    EXPECT_EQ(searches(), 1);
    // Enter in the box reaches the frame once.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(searches(), 2);
    hall->calls.clear();
    SendAppMessage(frame.data(), WM_HEAD_SEARCH);
    EXPECT_TRUE(hall->Called("head_search_command", "月亮代表我的心"));
    hall->calls.clear();
    QTest::keyClick(frame.data(), Qt::Key_Return);
    EXPECT_TRUE(hall->Called("head_search_command", "月亮代表我的心"));
    // A section button of the caption is a command of the frame.
    auto* bar = static_cast<CQ507CaptionBar*>(frame->CaptionBar());
    QTest::mouseClick(bar->Button(1202), Qt::LeftButton);
    EXPECT_TRUE(hall->Called("head_link_command", "1202"));
    EXPECT_EQ(bar->Mode(), 1202);
    EXPECT_TRUE(bar->Button(1202)->IsActive());
    EXPECT_FALSE(bar->Button(1200)->IsActive());
    app.pingResult = "host1:20;host2:35";
    PostAppMessage(frame.data(), WM_PING_RESULT);
    ASSERT_TRUE(PumpUntil([&] { return hall->Called("qping_result", "host1:20;host2:35"); }));
}

TEST_F(MainFrameTest, SystemCheckRunsOnlyWhenAutoDetectIsZero) {
    for (const char* setting : {"", "AutoDetect=1\r\n", "AutoDetect=0\r\n"}) {
        WriteSettings(setting);
        systemChecks = 0;
        MakeFrame();
        // A timer of the same interval started after the frame's fires after it.
        bool due = false;
        QTimer::singleShot(1000, [&due] { due = true; });
        ASSERT_TRUE(PumpUntil([&] { return due; }));
        EXPECT_EQ(systemChecks, std::string(setting) == "AutoDetect=0\r\n" ? 1 : 0) << setting;
        delete frame.data();
    }
}

TEST_F(MainFrameTest, TitleSkinAndCaptionFailure) {
    std::filesystem::create_directories(dir + "/Skin/Default");
    std::ofstream(dir + "/Skin/Default/Skin.xml")
        << "<skin><window width=\"900\" height=\"600\" max=\"false\"/><caption height=\"70\"/></skin>";
    MakeFrame();
    EXPECT_EQ(frame->windowTitle(), QString::fromUtf8("Ravo在线KTV"));
    EXPECT_EQ(FindAppWindow(CMainFrame::kTitle), frame.data());
    EXPECT_EQ(frame->InitialSize(), QSize(900, 600));
    EXPECT_EQ(frame->CaptionBar()->Height(), 70);
    EXPECT_EQ(std::string(frame->SkinDocument().child("skin").attribute("dir").as_string()), dir + "/Skin/Default");
    EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);

    parts.caption = [](CMainFrame&, const pugi::xml_document&) { return std::unique_ptr<ICaptionBar>(); };
    CMainFrame broken(&app, parts);
    EXPECT_FALSE(broken.Create());
}

TEST_F(MainFrameTest, FrameDestroyedWithAnOpenRoomStopsIt) {
    MakeFrame();
    EnterRoom(5);
    QPointer<CFlashView> view = frame->RoomView();
    delete frame.data();
    EXPECT_TRUE(journal.Has("RoomOut"));
    EXPECT_TRUE(view.isNull());
    EXPECT_EQ(g_pFlashView.load(), nullptr);
}

class MainFrameExternalTest : public MainFrameTest {
protected:
    MainFrameExternalTest() { scripted = false; }
};

TEST_F(MainFrameExternalTest, RoomRunsWithAnOutsideMoviePlayer) {
    WriteSettings(std::string("MoviePlayer=") + MOVIE_PLAYER + "\r\n");
    MakeFrame();
    PostAppMessage(frame.data(), WM_ENTER_ROOM, 5, 0);
    const std::string expected =
        "init|5|7|key-7|10.0.0.1|8000|版本:1.50|<string><return><fcs>19999</fcs><rtmp>1935</rtmp></return></string>";
    ASSERT_TRUE(PumpUntil([&] { return hall->Called("flash_link_command", expected); }));
    EXPECT_FALSE(Waiting());
    EXPECT_EQ(frame->RoomTitle(), "房间<&>(ID:5)");
    // The song window's pick reaches the outside movie, which answers by navigating.
    OnRequestMusicPicked("m1", "歌<&>");
    ASSERT_TRUE(PumpUntil([&] { return hall->Called("flash_link_command", "music|m1|歌<&>"); }));
    PostAppMessage(frame.data(), WM_CLOSE_FLASH);
    ASSERT_TRUE(PumpUntil([&] { return frame->RoomView() == nullptr && !Waiting(); }));
}

// A movie player that cannot be started, with what stands at its path.
struct NoPlayerCase {
    const char* name;
    std::string player;  // MoviePlayer as written; empty: none
    std::function<void(const std::string& install)> prepare;
    std::string told;
};

void PrintTo(const NoPlayerCase& c, std::ostream* out) { *out << c.name; }

class MainFrameNoPlayerTest : public MainFrameExternalTest, public ::testing::WithParamInterface<NoPlayerCase> {};

// A player that cannot be started, or none at all, ends the entry from inside its wait: no
// wait dialog is left, the room is stopped, the hall is back with its notice and the user is
// told why, with the player named as written.
TEST_P(MainFrameNoPlayerTest, EntryWhosePlayerCannotStartEndsAndSaysWhy) {
    const NoPlayerCase& c = GetParam();
    if (c.prepare) c.prepare(dir);
    WriteSettings(c.player.empty() ? "" : "MoviePlayer=" + c.player + "\r\n");
    MakeFrame();
    PostAppMessage(frame.data(), WM_ENTER_ROOM, 5, 0);
    ASSERT_TRUE(PumpUntil([&] { return !told.empty() && !Waiting(); }));
    EXPECT_EQ(told, std::vector<std::string>{c.told});
    EXPECT_EQ(pictures, std::vector<std::string>{""});  // the entry's only
    EXPECT_EQ(frame->RoomView(), nullptr);
    EXPECT_TRUE(journal.Has("RoomOut"));
    EXPECT_EQ(WaitDialogsLeft(), 0);
    EXPECT_EQ(frame->CaptionBar()->Mode(), kModeHall);
    EXPECT_TRUE(hall->isVisible());
    EXPECT_EQ(notice->notices.back(), "大厅");
}

const std::string kCheckPlayer = "\n请在 TavMusic.ini 的 [Client] 节检查 MoviePlayer 指定的程序。";

void WriteProgram(const std::string& path, const std::string& content, std::filesystem::perms perms) {
    std::ofstream(path) << content;
    std::filesystem::permissions(path, perms);
}

INSTANTIATE_TEST_SUITE_P(
    PlayerThatCannotStartOrNone, MainFrameNoPlayerTest,
    ::testing::Values(
        NoPlayerCase{"MissingAbsolute", "/nonexistent/player", nullptr,
                     "无法进入房间：影片播放程序无法启动（找不到该程序）。\n“/nonexistent/player”" + kCheckPlayer},
        // Looked for in the installation folder, named as written.
        NoPlayerCase{"MissingRelative", "影片 播放程序 v2.exe", nullptr,
                     "无法进入房间：影片播放程序无法启动（找不到该程序）。\n“影片 播放程序 v2.exe”" + kCheckPlayer},
        NoPlayerCase{"BelowAFile", "notes.txt/player",
                     [](const std::string& install) { std::ofstream(install + "/notes.txt") << "notes"; },
                     "无法进入房间：影片播放程序无法启动（找不到该程序）。\n“notes.txt/player”" + kCheckPlayer},
        NoPlayerCase{"NotExecutable", "player.sh",
                     [](const std::string& install) {
                         WriteProgram(install + "/player.sh", "#!/bin/sh\n", std::filesystem::perms(0644));
                     },
                     "无法进入房间：影片播放程序无法启动（该文件不可执行）。\n“player.sh”" + kCheckPlayer},
        // The program its first line names is missing: the file is there, and cannot be run.
        NoPlayerCase{"WithoutItsInterpreter", "player.py",
                     [](const std::string& install) {
                         WriteProgram(install + "/player.py", "#!/nonexistent/python\n", std::filesystem::perms(0755));
                     },
                     "无法进入房间：影片播放程序无法启动（该文件不可执行）。\n“player.py”" + kCheckPlayer},
        NoPlayerCase{"OfNoKnownFormat", "player.bin",
                     [](const std::string& install) {
                         WriteProgram(install + "/player.bin", std::string("\x01\x02\x03\x04", 4),
                                      std::filesystem::perms(0755));
                     },
                     "无法进入房间：影片播放程序无法启动（该文件不可执行）。\n“player.bin”" + kCheckPlayer},
        NoPlayerCase{"Folder", "players",
                     [](const std::string& install) { std::filesystem::create_directory(install + "/players"); },
                     "无法进入房间：影片播放程序无法启动（该路径是文件夹）。\n“players”" + kCheckPlayer},
        // An error that tells nothing about the program.
        NoPlayerCase{"LinkLoop", "loop",
                     [](const std::string& install) {
                         std::filesystem::create_symlink(install + "/loop", install + "/loop");
                     },
                     "无法进入房间：影片播放程序无法启动。\n“loop”" + kCheckPlayer},
        // Started, and gone before the room was ready: that room never began either.
        NoPlayerCase{"EndsBeforeReady", "exits.sh",
                     [](const std::string& install) {
                         WriteProgram(install + "/exits.sh", "#!/bin/sh\nexit 0\n", std::filesystem::perms(0755));
                     },
                     CFlashView::kEndedBeforeReadyText},
        NoPlayerCase{"None", "", nullptr,
                     "无法进入房间：没有可以播放房间影片的程序。\n"
                     "请在 TavMusic.ini 的 [Client] 节用 MoviePlayer 指定影片播放程序。"}),
    [](const ::testing::TestParamInfo<NoPlayerCase>& info) { return std::string(info.param.name); });

TEST_F(MainFrameTest, DrawsItself) {
    // The skinned caption and the plain hall and notice line.
    WriteFixtureSkin();
    parts.hall = nullptr;
    parts.notice = nullptr;
    frame = new CMainFrame(&app, parts);
    ASSERT_TRUE(frame->Create());
    frame->ShowFrame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    SendAppMessage(frame.data(), WM_COMMAND, 1200);
    tav::ui::test::Pump(300);
    QImage shot = frame->grab().toImage();
    const char* path = getenv("TAV_SCREENSHOT");
    if (path && *path) {
        // Under a real X server the screen itself is taken, frame and all.
        QScreen* screen = QGuiApplication::primaryScreen();
        QPixmap full = screen ? screen->grabWindow(0) : QPixmap();
        (full.isNull() ? QPixmap::fromImage(shot) : full).save(path);
    }
    ASSERT_FALSE(shot.isNull());
    // The caption bar is painted from the skin.
    EXPECT_EQ(QColor(shot.pixel(3, 30)), skintest::kLeft);
    EXPECT_EQ(QColor(shot.pixel(800, 30)), skintest::kBack);
    EXPECT_NE(shot.pixel(5, 5), shot.pixel(5, shot.height() - 5));
}

TEST_F(MainFrameTest, QueryDialogResults) {
    struct Case {
        const char* what;
        std::function<void(CQueryDialog&)> act;
        int result;
    } cases[] = {
        {"确定", [](CQueryDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("1"), Qt::LeftButton); }, IDOK},
        {"取消", [](CQueryDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("2"), Qt::LeftButton); }, IDCANCEL},
        {"Esc", [](CQueryDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, IDCANCEL},
    };
    const QImage back(QStringLiteral(":/bitmaps/314.bmp"));
    ASSERT_EQ(back.size(), QSize(474, 173));
    for (auto& c : cases) {
        CQueryDialog dlg;
        EXPECT_EQ(dlg.size(), QSize(474, 173));
        auto* text = dlg.findChild<QLabel*>("1004");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), QStringLiteral("您现在已经处于房间中，是否退出？"));
        EXPECT_EQ(dlg.findChild<QPushButton*>("1")->geometry(), QRect(274, 114, 68, 22));
        EXPECT_EQ(dlg.findChild<QPushButton*>("2")->geometry(), QRect(363, 114, 68, 22));
        QImage shot = dlg.grab().toImage();
        EXPECT_EQ(shot.pixel(5, 150), back.pixel(5, 150)) << c.what;
        QTimer::singleShot(50, &dlg, [&] { c.act(dlg); });
        EXPECT_EQ(dlg.exec(), c.result) << c.what;
    }
}

// Messages told over a minimised frame wait for it. A text that is waiting already is not told
// a second time; another text is, and the same text is told again once it has been answered.
TEST_F(MainFrameTest, ToldMessagesWaitForTheFrameAndAreNotRepeated) {
    MakeFrame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    frame->showMinimized();
    auto shown = [&] {
        std::multiset<std::string> texts;
        for (QDialog* d : frame->findChildren<QDialog*>()) {
            if (d->isVisible() && dynamic_cast<CQueryDialog*>(d))
                texts.insert(d->findChild<QLabel*>("1004")->text().toStdString());
        }
        return texts;
    };
    for (const char* text : {"房间已结束：甲", "房间已结束：甲", "房间已结束：乙"}) CQueryDialog::Tell(frame.data(), text);
    EXPECT_TRUE(shown().empty());
    frame->showNormal();
    EXPECT_EQ(shown(), (std::multiset<std::string>{"房间已结束：甲", "房间已结束：乙"}));
    CQueryDialog::Tell(frame.data(), "房间已结束：甲");  // up already
    EXPECT_EQ(shown().count("房间已结束：甲"), 1u);
    for (QDialog* d : frame->findChildren<QDialog*>()) {
        if (d->isVisible() && dynamic_cast<CQueryDialog*>(d) &&
            d->findChild<QLabel*>("1004")->text() == QStringLiteral("房间已结束：甲"))
            QTest::mouseClick(d->findChild<QPushButton*>("1"), Qt::LeftButton);
    }
    EXPECT_EQ(shown(), (std::multiset<std::string>{"房间已结束：乙"}));
    CQueryDialog::Tell(frame.data(), "房间已结束：甲");
    EXPECT_EQ(shown(), (std::multiset<std::string>{"房间已结束：甲", "房间已结束：乙"}));
}

// A message line too wide for its width: a path keeps its file name and loses whole folders
// first; a file name too wide alone, or a line without a path, loses its middle.
TEST(MessageLine, FitsItsWidth) {
    const QFontMetrics m(Q507Font("宋体", 14));
    auto width = [&](const char* text) { return m.horizontalAdvance(QString::fromUtf8(text)); };
    const QString longName = QStringLiteral("a-player-whose-file-name-alone-is-far-too-long-for-the-line-of-the-dialog");
    struct Case {
        const char* what;
        QString line;
        int width;
        QString expected;
    } cases[] = {
        {"a name that fits is whole", QStringLiteral("“/usr/local/bin/ktv-movie-player”"), 434,
         QStringLiteral("“/usr/local/bin/ktv-movie-player”")},
        {"whole folders that fit stay", QStringLiteral("“/opt/karaoke/players/bin/no-such-player”"),
         width("“/opt/karaoke/…/no-such-player”"), QStringLiteral("“/opt/karaoke/…/no-such-player”")},
        {"a folder one pixel too wide goes", QStringLiteral("“/opt/karaoke/players/bin/no-such-player”"),
         width("“/opt/karaoke/players/…/no-such-player”") - 1, QStringLiteral("“/opt/karaoke/…/no-such-player”")},
        {"the root alone", QStringLiteral("“/opt/karaoke/players/bin/no-such-player”"), width("“/…/no-such-player”"),
         QStringLiteral("“/…/no-such-player”")},
        {"a relative path keeps its opening quote", QStringLiteral("“players/bin/no-such-player”"),
         width("“…/no-such-player”"), QStringLiteral("“…/no-such-player”")},
        {"without a path, as before", QStringLiteral("无法进入房间：影片播放程序“影片 播放程序 v2.exe”无法启动。"), 200,
         m.elidedText(QStringLiteral("无法进入房间：影片播放程序“影片 播放程序 v2.exe”无法启动。"), Qt::ElideMiddle, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FittedMessageLine(c.line, m, c.width).toStdString(), c.expected.toStdString());
    }

    // A file name too wide alone loses its middle; its two ends and the quotes stay.
    for (const QString& folder : {QStringLiteral("/opt/karaoke/"), QStringLiteral("/")}) {
        SCOPED_TRACE(folder.toStdString());
        const QString line = QStringLiteral("“") + folder + longName + QStringLiteral("”");
        const QString fitted = FittedMessageLine(line, m, 434);
        const QString front = folder.size() > 1 ? QStringLiteral("“…/a-player") : QStringLiteral("“/a-player");
        EXPECT_TRUE(fitted.startsWith(front)) << fitted.toStdString();
        EXPECT_TRUE(fitted.endsWith(QStringLiteral("of-the-dialog”"))) << fitted.toStdString();
        EXPECT_EQ(fitted.count(QChar(0x2026)), folder.size() > 1 ? 2 : 1) << fitted.toStdString();
        EXPECT_LE(m.horizontalAdvance(fitted), 434);
        EXPECT_GT(m.horizontalAdvance(fitted), 410) << "room left unused: " << fitted.toStdString();
    }
}

// A message of three lines, CR LF between them as the room's warning has it, shows as three
// lines on the grey between the band at the top and the rule above the buttons, each on the
// dialog's middle, with nothing of the line breaks left in them.
TEST(MessageDialog, ThreeLinesStandAboveTheRule) {
    const QStringList lines = {QStringLiteral("网络连接异常：无法正常连接到演唱服务器"),
                               QStringLiteral("建议退出房间，关闭其他网络下载软件，然后重新进入房间"),
                               QStringLiteral("详细错误信息[connection refused]")};
    CQueryDialog dlg(nullptr, lines.join(QStringLiteral("\r\n")).toStdString(), false);
    auto* label = dlg.findChild<QLabel*>("1004");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), lines.join(QLatin1Char('\n')).toStdString());
    const QImage shot = dlg.grab().toImage();
    const QImage back(QStringLiteral(":/bitmaps/314.bmp"));
    // Rows with ink of the text: three runs, all below the band and above the rule.
    std::vector<std::pair<int, int>> runs;  // first and last row of each
    std::vector<QRect> boxes;
    for (int y = 0; y < 110; ++y) {
        QRect ink;
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) < 128 && qGray(back.pixel(x, y)) > 128) ink |= QRect(x, y, 1, 1);
        if (ink.isEmpty()) continue;
        if (runs.empty() || runs.back().second != y - 1) {
            runs.push_back({y, y});
            boxes.push_back(ink);
        } else {
            runs.back().second = y;
            boxes.back() |= ink;
        }
    }
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs.front().first, 28);
    EXPECT_LT(runs.back().second, 104);
    for (const QRect& box : boxes) EXPECT_NEAR(box.center().x(), 236, 3) << box.x() << "-" << box.right();
}

// Wherever the frame stands, the wait dialog sits on its middle.
TEST_F(MainFrameTest, WaitDialogIsCentredOnTheFrame) {
    MakeFrame();
    frame->move(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    QPointer<CWaitDialog> wait = CWaitDialog::Make(frame.data(), std::string());
    OpenWithOwner(wait);
    ASSERT_TRUE(PumpUntil([&] { return wait && wait->isVisible(); }));
    const QRect placed = wait->frameGeometry();
    SendAppMessage(FindAppWindow(CWaitDialog::kTitle), WM_CLOSE);
    EXPECT_EQ(placed.center(), frame->frameGeometry().center()) << placed.x() << "," << placed.y();
    // Closed, it goes.
    tav::ui::test::FlushDeletes();
    EXPECT_TRUE(wait.isNull());
}

TEST_F(MainFrameTest, WaitDialogPlaysItsPicture) {
    for (const char* picture : {"", "BMP/wait1.gif", "BMP/missing.gif"}) {
        CWaitDialog dlg;
        std::string path = *picture ? dir + "/" + picture : std::string();
        dlg.SetPicture(path);
        bool playing = false, leave = false;
        QTimer::singleShot(50, &dlg, [&] {
            playing = dlg.PictureControl()->IsPlaying();
            leave = dlg.LeaveMode();
            SendAppMessage(FindAppWindow(CWaitDialog::kTitle), WM_CLOSE);
        });
        dlg.exec();
        EXPECT_EQ(playing, std::string(picture) != "BMP/missing.gif") << picture;
        EXPECT_EQ(leave, *picture != 0) << picture;
        EXPECT_FALSE(dlg.PictureControl()->IsPlaying()) << picture;
    }
}
