/*
 * Tests the room's Flash view against fakes. SetUp points the install directory at a temporary
 * folder holding an ini file and swaps the room factories so the engine, downloads, song window
 * and movie are fakes writing to one shared journal. It then creates the view and runs its initial
 * update. Each test has the scripted movie invoke named client functions as XML and checks three
 * things: the reply text, the journal lines that call added, and the application messages the
 * frame window receives after pumping. TearDown deletes the view first, then restores the default
 * factories and the environment.
 */
#include "client/room/FlashView.h"

#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/room/tests/RoomFakes.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace roomtest;
using tav::ui::AppMessage;
using tav::ui::test::PumpUntil;

namespace {

// Receives the application messages the view posts to its frame; SetUp gives it the view's frame
// title, and tests read the recorded ids after Settle.
class FrameRecorder : public tav::ui::AppWindow {
public:
    // Only the message id is kept; every message is answered with 0.
    intptr_t OnAppMessage(const AppMessage& m) override {
        messages.push_back(m.msg);
        return 0;
    }
    std::vector<uint32_t> messages;
};

// The args text is pasted in raw, so callers pass ready-made XML argument elements, e.g.
// Invoke("TavAppReady", "<number>1</number>") wraps that number inside <arguments>.
std::string Invoke(const std::string& name, const std::string& args = {}) {
    return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + args + "</arguments></invoke>";
}

class FlashViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // literal pointer.
        char templ[] = "/tmp/tavroomXXXXXX";
        dir_ = mkdtemp(templ);
        // The ini uses CRLF line ends; its VodURL reappears in VodURL() and in the song window's
        // URL list for TavAppRequestMusic.
        std::ofstream(dir_ + "/TavMusic.ini") << "[Client]\r\nVodURL=http://vod.test/song\r\n";
        setenv("TAV_INSTALL_DIR", dir_.c_str(), 1);
        auto& f = GetRoomFactories();
        // Each factory keeps a raw pointer to the object it hands to the view, so tests can reach
        // fakes the view owns.
        f.engine = [this](IRoomListener&) {
            auto e = std::make_unique<FakeEngine>(journal);
            engine = e.get();
            return e;
        };
        f.downloads = [this] { return std::make_unique<FakeDownloads>(journal); };
        f.requestWindow = [this] {
            auto w = std::make_unique<FakeRequestWindow>(journal);
            request = w.get();
            return w;
        };
        f.movie = [this] {
            auto m = std::make_unique<tav::ui::ScriptedMovie>();
            movie = m.get();
            // Clears the pointer when the view drops its movie, so a stale movie is never touched.
            m->onDestroyed = [this] { movie = nullptr; };
            return m;
        };
        frame.SetAppTitle(CFlashView::kFrameTitle);
        parent.resize(1000, 700);
        view = new CFlashView;
        // CreateView returns the view itself on success; the view gets the lower 650 pixels of the
        // 1000x700 parent.
        ASSERT_EQ(view->CreateView(&parent, QRect(0, 50, 1000, 650)), view.data());
        view->OnInitialUpdate();
        // Call dereferences movie, so the initial update must have built one.
        ASSERT_NE(movie, nullptr);
    }
    void TearDown() override {
        // If a test already deleted the view, the QPointer reads null and this delete does
        // nothing.
        delete view.data();
        // Restores default factories so later tests, such as FlashViewPlain, do not build these
        // fakes.
        GetRoomFactories() = RoomFactories{};
        unsetenv("TAV_INSTALL_DIR");
        std::filesystem::remove_all(dir_);
    }
    // An empty optional means the view gave the movie no answer at all.
    std::optional<std::string> Call(const std::string& name, const std::string& args = {}) {
        return movie->CallClient(Invoke(name, args));
    }
    // Lets posted messages arrive.
    void Settle() { tav::ui::test::Pump(30); }

    std::string dir_;
    Journal journal;
    FakeEngine* engine = nullptr;
    FakeRequestWindow* request = nullptr;
    tav::ui::ScriptedMovie* movie = nullptr;
    FrameRecorder frame;
    QWidget parent;
    // A QPointer, so tests that destroy the view can see it become null.
    QPointer<CFlashView> view;
};

}  // namespace

TEST_F(FlashViewTest, LoadsAndPlaysTheRoomMovie) {
    EXPECT_EQ(movie->Url(), dir_ + "/RoomShow/DAXO_DEBUG_NEW.swf");
    EXPECT_TRUE(movie->Playing());
    EXPECT_EQ(g_pFlashView.load(), view.data());
    EXPECT_EQ(view->FlashControl()->objectName(), QString("TavFlashView"));
    EXPECT_EQ(view->VodURL(), "http://vod.test/song");
}

// Table-driven: each row gives a function name, its XML arguments, the expected reply and the
// journal lines that call alone must add.
TEST_F(FlashViewTest, EveryCallIsDispatchedAndAnsweredInItsShape) {
    struct Row {
        const char* name;
        std::string args;
        std::optional<std::string> reply;
        std::vector<std::string> effects;
    };
    const std::vector<Row> rows = {
        {"TavAppReady", "<number>1</number>", {}, {}},
        {"TavAppFlashLog", "<string>hello</string>", {}, {}},
        {"TavAppRtmpP2PInit", "", "<string><return><fcs>19999</fcs><rtmp>1935</rtmp></return></string>", {"RoomIn"}},
        {"TavAppCloseFlash", "<string>http://hall/page</string>", {}, {}},
        {"TavAppNaviage", "<string>http://hall/link</string>", {}, {}},
        {"TavAppMicrophoneOpen", "<number>9</number>", {}, {"MicOpen 9"}},
        {"TavAppMicrophoneClose", "", {}, {"MicClose"}},
        {"TavAppP2PUserOpen", "<string>77</string><number>10</number>", {}, {"UserOpen 77 10"}},
        {"TavAppP2PUserClose", "<string>77</string>", {}, {"UserClose 77"}},
        {"TavAppDownloadHttpHeaderEx", "<string>Cookie: k=v</string>", {}, {"Header Cookie: k=v", "Start"}},
        {"TavAppRequestMusic", "", {}, {"Urls ./html/wait.html http://vod.test/song", "Notify set"}},
        {"TavAppCloseVodWnd", "", {}, {"RequestHidden"}},
        {"TavAppGetLocalMusicList", "", "<string><list><music id=\"1\"/></list></string>", {}},
        {"TavAppDownloadMusicFile", "<string>m1</string>", {}, {"Download m1"}},
        {"TavAppDeleteMusicFile", "<string>m1</string>", {}, {"Delete m1"}},
        {"TavAppStopMusicFile", "<string>m1</string>", {}, {"Stop m1", "DownloadsGone"}},
        {"TavAppP2PUserMute", "<string>77</string>", {}, {"UserMute 77"}},
        {"TavAppMusicPrepare", "<string>song.zip</string>", "<string>prepared</string>",
         {"StopMusic", "MvClose", "Prepare song.zip"}},
        {"TavAppMusicPlay", "", {}, {"Play"}},
        {"TavAppMusicExchangeChannel", "", "<string><return value=\"true\"/></string>", {"Exchange"}},
        {"TavAppMusicStop", "", {}, {"StopMusic"}},
        {"TavAppSetVolumes",
         "<string>80</string><string>70</string><string>x</string><string>3</string><string>TRUE</string>"
         "<number>0</number>",
         {},
         {"SetVolumes 80 70 0 3 mute"}},
        {"TavAppGetVolumes", "",
         "<string><return value=\"true\"><mainvolume>80</mainvolume><micvolume>70</micvolume><musicvolume>60"
         "</musicvolume><soundvolume>3</soundvolume><voicevolume>2</voicevolume><mute>true</mute></return></string>",
         {}},
        {"TavAppMvOpen", "", {}, {"MvOpen"}},
        {"TavAppMicLocalPlaybackOn", "", {}, {"MonitorOn"}},
        {"TavAppMicLocalPlaybackOff", "", {}, {"MonitorOff"}},
        {"TavAppMicLocalPlaybackGet", "", "<string><return value=\"true\"/></string>", {}},
        {"TavTwoJoinStreaming", "<true/><string>duet-key</string>", "<string><return value=\"0x00\"/></string>",
         {"Join master duet-key"}},
        {"TavTwoMasterPlayBegin", "<number>1</number><string>s</string>", {}, {"DuetBegin 1 s"}},
        {"TavTwoMasterPlayEnd", "<number>0</number><number>1</number>", {}, {"DuetEnd"}},
        {"TavAppMvClose", "", {}, {"MvClose"}},
    };
    // Keeps the table from silently losing a row; 31 functions are covered.
    ASSERT_EQ(rows.size(), 31u);
    for (const auto& row : rows) {
        // Effects are the journal slice added by this one call, compared in order.
        size_t before = journal.lines.size();
        EXPECT_EQ(Call(row.name, row.args), row.reply) << row.name;
        std::vector<std::string> effects(journal.lines.begin() + static_cast<long>(before), journal.lines.end());
        EXPECT_EQ(effects, row.effects) << row.name;
        // TavAppReady must give the engine a downloads object, and TavAppStopMusicFile must take
        // it away (its journal shows DownloadsGone).
        if (std::string(row.name) == "TavAppReady") {
            EXPECT_NE(engine->downloads.Get(), nullptr);
        }
        if (std::string(row.name) == "TavAppStopMusicFile") {
            EXPECT_EQ(engine->downloads.Get(), nullptr);
        }
    }
    EXPECT_TRUE(view->Ready());
    EXPECT_EQ(view->ClosePage(), "http://hall/page");
    EXPECT_EQ(view->NavigateLink(), "http://hall/link");
    // The frame messages are posted, not sent, so they arrive only after pumping; their order
    // follows the calls: ready, close, navigate.
    Settle();
    EXPECT_EQ(frame.messages, (std::vector<uint32_t>{tav::ui::WM_FLASH_READY, tav::ui::WM_CLOSE_FLASH,
                                                      tav::ui::WM_FLASH_NAVIGATE}));
}

// Only the space-padded name reaches TavAppReady, giving exactly one ready message. Wrong case, a
// blank name, an unknown name and a non-XML request reach no handler.
TEST_F(FlashViewTest, NamesAreTrimmedButCaseSensitive) {
    EXPECT_EQ(Call(" TavAppReady "), std::nullopt);
    EXPECT_EQ(Call("tavappready"), std::nullopt);
    EXPECT_EQ(Call("   "), std::nullopt);
    EXPECT_EQ(Call("TavAppUnknown", "<string>x</string>"), std::nullopt);
    EXPECT_EQ(movie->CallClient("<invoke name=\"TavAppReady\""), std::nullopt);  // not XML
    Settle();
    EXPECT_EQ(frame.messages, (std::vector<uint32_t>{tav::ui::WM_FLASH_READY}));
    EXPECT_TRUE(journal.lines.empty());
}

// Arguments of the wrong type read as empty or zero. Null, undefined, object and array give
// "UserOpen  0", a string where a number belongs gives MicOpen 0, and a null flag joins as
// partner. CloseFlash with no page still posts its message.
TEST_F(FlashViewTest, OdderArgumentsAndMissingOnesReadAsEmpty) {
    EXPECT_EQ(Call("TavAppP2PUserOpen", "<null/><undefined/><object><property id=\"a\"><string>in</string></property>"
                                        "</object><array/>"),
              std::nullopt);
    EXPECT_EQ(Call("TavAppMicrophoneOpen", "<string>x</string>"), std::nullopt);
    EXPECT_EQ(Call("TavTwoJoinStreaming", "<null/><string>k</string>"), "<string><return value=\"0x00\"/></string>");
    Call("TavAppCloseFlash");
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"UserOpen  0", "MicOpen 0", "Join partner k"}));
    EXPECT_EQ(view->ClosePage(), "");
    Settle();
    EXPECT_EQ(frame.messages, (std::vector<uint32_t>{tav::ui::WM_CLOSE_FLASH}));
}

// With the audio engine off, each query the engine must answer has no reply. The duet join still
// answers, mapping join code 2 to 0x08.
TEST_F(FlashViewTest, WithoutEnginesOrManagerCallsLeaveNoAnswer) {
    engine->audio = false;
    engine->joinCode = 2;  // the duet key exists already
    EXPECT_EQ(Call("TavAppRtmpP2PInit"), std::nullopt);
    EXPECT_EQ(Call("TavAppGetVolumes"), std::nullopt);
    EXPECT_EQ(Call("TavAppMicLocalPlaybackGet"), std::nullopt);
    EXPECT_EQ(Call("TavAppGetLocalMusicList"), std::nullopt);  // before any TavAppReady
    EXPECT_EQ(Call("TavAppMusicExchangeChannel"), std::nullopt);  // music not playing
    Call("TavAppMusicPlay");
    EXPECT_EQ(Call("TavAppMusicExchangeChannel"), std::nullopt);  // playing, but no audio engine
    EXPECT_EQ(Call("TavTwoJoinStreaming", "<false/><string>k</string>"), "<string><return value=\"0x08\"/></string>");
    engine->audio = true;
    // A failed channel exchange turns into a false return carrying an error message.
    engine->exchangeResult = -1;
    EXPECT_EQ(Call("TavAppMusicExchangeChannel"),
              "<string><return value=\"false\"><errormsg>该卡拉OK文件无法切换</errormsg></return></string>");
}

// After TavAppStopMusicFile, downloads are refused until the next TavAppReady creates a new
// downloads object.
TEST_F(FlashViewTest, StoppedDownloadsStayGoneUntilTheNextReady) {
    Call("TavAppReady");
    Call("TavAppStopMusicFile", "<string>a</string>");
    Call("TavAppDownloadMusicFile", "<string>b</string>");
    EXPECT_FALSE(journal.Has("Download b"));
    Call("TavAppReady");
    Call("TavAppDownloadMusicFile", "<string>c</string>");
    EXPECT_TRUE(journal.Has("Download c"));
}

// The texts hold XML markup characters, a closing tag, an entity and an empty string; each must
// reach the movie unchanged. The count picks how many of them are sent: 6 of 7 here, 2 below.
TEST_F(FlashViewTest, TextsToTheMovieArriveIntact) {
    const std::vector<std::string> texts = {"5", "房间<&>\"'", "</string><string>x", "a&amp;b", "", "版本:1.50", "extra"};
    view->CallFlashFunction(6, "TavFlashRoomInit", texts);
    ASSERT_EQ(movie->calls.size(), 1u);
    const auto& call = movie->calls[0];
    EXPECT_EQ(call.name, "TavFlashRoomInit");
    ASSERT_EQ(call.args.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(call.args[i].text, texts[i]) << i;
    view->CallFlashFunction(2, "F", texts);
    EXPECT_EQ(movie->calls[1].args.size(), 2u);
}

// A movie function calls back into the client while the view is still inside CallFlashFunction;
// both nested calls must work, and the in-call flag must clear afterwards.
TEST_F(FlashViewTest, MovieMayCallBackFromInsideAFunction) {
    std::optional<std::string> portsSeen;
    movie->Define("TavFlashRoomInit", [&](const tav::ui::FlashInvoke& call) -> std::optional<std::string> {
        portsSeen = movie->CallClient("TavAppRtmpP2PInit", {});
        movie->CallClient("TavAppNaviage", {call.Nth("string", 1)});
        return "<true/>";
    });
    view->CallFlashFunction(2, "TavFlashRoomInit", {"5", "<&"});
    EXPECT_EQ(portsSeen, "<string><return><fcs>19999</fcs><rtmp>1935</rtmp></return></string>");
    EXPECT_EQ(view->NavigateLink(), "<&");
    EXPECT_FALSE(view->InMovieCall());
}

// OnRequestMusicPicked finds the view through g_pFlashView. Deleting the view clears that global
// and frees the downloads, so the late pick has no view to reach.
TEST_F(FlashViewTest, PickedSongsReachTheMovieOnlyWhileTheViewLives) {
    OnRequestMusicPicked("m9", "歌<&");
    ASSERT_EQ(movie->calls.size(), 1u);
    EXPECT_EQ(movie->calls[0].name, "TavAppGiveMusicID");
    EXPECT_EQ(movie->calls[0].Nth("string", 1), "歌<&");
    Call("TavAppReady");
    ASSERT_NE(engine->downloads.Get(), nullptr);
    delete view.data();
    EXPECT_EQ(g_pFlashView.load(), nullptr);
    EXPECT_TRUE(journal.Has("DownloadsGone"));
    OnRequestMusicPicked("m9", "late");  // finds nothing
}

// With the view at global (x, y) and 1000x650, the song window is 800x245 at x + (1000-800)/2 +
// 100 = x+200 and y + 650 - 282 = y+368; bottom()+1 is the first row below the view.
TEST_F(FlashViewTest, SongWindowIsPlacedOverTheView) {
    Call("TavAppRequestMusic");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->picked, &OnRequestMusicPicked);
    QRect r(view->mapToGlobal(QPoint(0, 0)), view->size());
    EXPECT_EQ(request->placed, QRect(r.left() + (r.width() - 800) / 2 + 100, r.bottom() + 1 - 282, 800, 245));
}

// Destroy called inside a movie call clears g_pFlashView at once but defers deletion, so the
// running call keeps a live view.
TEST_F(FlashViewTest, DestroyFromInsideAMovieCallWaitsForTheCallToReturn) {
    engine->onMicOpen = [this] {
        view->OnKaraokeRoomOut();
        CFlashView::Destroy(view);
        EXPECT_FALSE(view.isNull());  // still running this call
    };
    Call("TavAppMicrophoneOpen", "<number>8</number>");
    EXPECT_EQ(g_pFlashView.load(), nullptr);
    // The test runs outside an event loop, where deferred deletes wait to be sent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
}

// With the default factories no movie loads; the control shows a label naming MoviePlayer, and
// leaving a room that never started is still called.
TEST(FlashViewPlain, WithoutAPlayerTheViewSaysSo) {
    char templ[] = "/tmp/tavroomXXXXXX";
    std::string dir = mkdtemp(templ);
    setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
    QWidget parent;
    auto* view = new CFlashView;
    view->CreateView(&parent, QRect(0, 0, 400, 300));
    view->OnInitialUpdate();
    ASSERT_NE(view->FlashControl(), nullptr);
    EXPECT_FALSE(view->FlashControl()->HasMovie());
    auto* label = view->FlashControl()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("MoviePlayer"));
    view->OnKaraokeRoomOut();  // a room that never started
    delete view;
    unsetenv("TAV_INSTALL_DIR");
    std::filesystem::remove_all(dir);
}
