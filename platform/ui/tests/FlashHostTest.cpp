#include "platform/ui/FlashHost.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "platform/ui/tests/UiTestUtil.h"

using namespace tav::ui;
using tav::ui::test::PumpUntil;

TEST(FlashXml, ParsesEveryArgumentKind) {
    FlashInvoke call;
    ASSERT_TRUE(ParseFlashInvoke(
        "<invoke name=\" X \" returntype=\"xml\"><arguments><null/><string>a&amp;b</string><number>12</number>"
        "<undefined/><object><property id=\"k\"><string>v</string></property></object><array/><true/>"
        "<string>second</string></arguments></invoke>",
        &call));
    EXPECT_EQ(call.name, " X ");
    ASSERT_EQ(call.args.size(), 8u);
    EXPECT_EQ(call.FirstKind(), "null");
    EXPECT_EQ(call.Nth("string"), "a&b");
    EXPECT_EQ(call.Nth("string", 1), "second");
    EXPECT_EQ(call.Nth("string", 2), "");
    EXPECT_EQ(call.Nth("number"), "12");
    FlashInvoke none;
    EXPECT_FALSE(ParseFlashInvoke("<invoke name='x'", &none));
    EXPECT_FALSE(ParseFlashInvoke("<call name='x'/>", &none));
    ASSERT_TRUE(ParseFlashInvoke("<invoke name='y'/>", &none));
    EXPECT_TRUE(none.args.empty());
}

TEST(FlashXml, BuiltCallsCarryAnyTextIntact) {
    std::string text = "a<b>&c\"d'</string><string>x\r\n\ty\rz";
    FlashInvoke call;
    // Line breaks and tabs too: a raw CR would arrive as LF, and in the name as a blank.
    ASSERT_TRUE(ParseFlashInvoke(BuildFlashInvoke("F<&\t\r\n", {text, ""}), &call));
    EXPECT_EQ(call.name, "F<&\t\r\n");
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0].text, text);
    EXPECT_EQ(call.args[1].kind, "string");
}

TEST(FlashXml, StringsOfBlanksKeepTheirBlanks) {
    FlashInvoke call;
    ASSERT_TRUE(ParseFlashInvoke("<invoke name=\"f\"><arguments>\n  <string> </string>\n  <string>\t \t</string>"
                                 "<string><![CDATA[  ]]></string><number>\n</number></arguments></invoke>",
                                 &call));
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0].text, " ");
    EXPECT_EQ(call.args[1].text, "\t \t");
    EXPECT_EQ(call.args[2].text, "  ");
    EXPECT_EQ(call.args[3].text, "\n");
    ASSERT_TRUE(ParseFlashInvoke(BuildFlashInvoke("f", {"  ", "\r\n"}), &call));
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0].text, "  ");
    EXPECT_EQ(call.args[1].text, "\r\n");
}

TEST(FlashXml, DecimalValueReadsLikeTheClassicConversion) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"42", 42}, {" -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647}};
    for (auto& c : cases) EXPECT_EQ(DecimalValue(c.text), c.value) << c.text;
}

TEST(FlashHost, NestedCallsKeepTheirOwnReturnValues) {
    auto movie = std::make_unique<ScriptedMovie>();
    ScriptedMovie* m = movie.get();
    FlashHost host(std::move(movie), "");
    std::vector<std::string> order;
    host.SetFlashCallHandler([&](const std::string& request) {
        FlashInvoke call;
        ASSERT_TRUE(ParseFlashInvoke(request, &call));
        order.push_back(call.name);
        if (call.name == "Outer") {
            host.SetReturnValue("<string>outer</string>");
            // The client calls the movie, which calls the client again.
            auto answer = host.CallFunction(BuildFlashInvoke("MovieFn", {}));
            EXPECT_EQ(answer.value_or(""), "<string>inner-seen</string>");
            EXPECT_EQ(host.CallDepth(), 1);
        } else if (call.name == "Inner") {
            EXPECT_EQ(host.CallDepth(), 2);
            host.SetReturnValue("<string>inner</string>");
        }
    });
    m->Define("MovieFn", [&](const FlashInvoke&) -> std::optional<std::string> {
        auto inner = m->CallClient("Inner", {});
        return inner == std::optional<std::string>("<string>inner</string>") ? "<string>inner-seen</string>" : "";
    });
    EXPECT_EQ(m->CallClient("Outer", {}), std::optional<std::string>("<string>outer</string>"));
    EXPECT_EQ(m->CallClient("NoAnswer", {}), std::nullopt);
    EXPECT_EQ(order, (std::vector<std::string>{"Outer", "Inner", "NoAnswer"}));
    host.SetReturnValue("<string>late</string>");  // outside a call: ignored
    EXPECT_EQ(host.CallDepth(), 0);
}

TEST(FlashHost, WithoutAMovieShowsTheMessageAndCallsFail) {
    FlashHost host(nullptr, "no player");
    EXPECT_FALSE(host.HasMovie());
    EXPECT_FALSE(host.LoadMovie(0, "/x.swf"));
    EXPECT_EQ(host.CallFunction(BuildFlashInvoke("F", {})), std::nullopt);
    auto* label = host.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString("no player"));
}

TEST(FlashHost, ExternalPlayerServesCallsBothWaysAndNests) {
    auto player = std::make_unique<ExternalMoviePlayer>(MOVIE_PLAYER, tavtest::kHelperWaitMs);
    ExternalMoviePlayer* p = player.get();
    FlashHost host(std::move(player), "");
    std::vector<FlashInvoke> seen;
    host.SetFlashCallHandler([&](const std::string& request) {
        FlashInvoke call;
        ASSERT_TRUE(ParseFlashInvoke(request, &call));
        seen.push_back(call);
        if (call.name == "TavAppRtmpP2PInit") host.SetReturnValue("<string><return><fcs>1</fcs></return></string>");
    });
    ASSERT_TRUE(host.LoadMovie(0, "/movies/room<&>.swf"));
    host.Play();
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(seen[0].name, "TavAppReady");
    EXPECT_EQ(seen[0].Nth("number"), "1");

    auto answer = host.CallFunction(BuildFlashInvoke("TavFlashRoomInit", {"5", "a<&b"}));
    EXPECT_EQ(answer.value_or("lost"), "<true/>");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].name, "TavAppRtmpP2PInit");
    EXPECT_EQ(seen[2].name, "TavAppNaviage");
    EXPECT_EQ(seen[2].Nth("string"), "init|5|a<&b|<string><return><fcs>1</fcs></return></string>");

    EXPECT_EQ(host.CallFunction(BuildFlashInvoke("TavEcho", {"x<&y"})).value_or(""), "<string>x&lt;&amp;y</string>");
}

// The host's text follows the player: connected while it answers, ended once it died, and
// its end is told once.
TEST(FlashHost, ExternalPlayerStateIsShownAndItsEndToldOnce) {
    auto player = std::make_unique<ExternalMoviePlayer>(MOVIE_PLAYER, tavtest::kHelperWaitMs);
    ExternalMoviePlayer* p = player.get();
    FlashHost host(std::move(player), "");
    int ready = 0, ended = 0;
    host.SetFlashCallHandler([&](const std::string&) { ++ready; });
    host.SetMovieEndedHandler([&] { ++ended; });
    ASSERT_TRUE(host.LoadMovie(0, "/x.swf"));
    host.Play();
    ASSERT_TRUE(PumpUntil([&] { return ready > 0; }));
    EXPECT_NE(host.Text().find("（已连接）"), std::string::npos) << host.Text();
    ASSERT_EQ(kill(p->Pid(), SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return ended > 0; }));
    EXPECT_NE(host.Text().find("（已结束）"), std::string::npos) << host.Text();
    EXPECT_FALSE(p->NeverStarted());
    EXPECT_EQ(p->StartError(), 0);
    host.SetMessage("房间已结束");
    tav::ui::test::Pump(100);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(host.Text(), "房间已结束");
}

TEST(FlashHost, ExternalPlayerThatDoesNotAnswerIsDropped) {
    auto player = std::make_unique<ExternalMoviePlayer>(MOVIE_PLAYER, 500);
    ExternalMoviePlayer* p = player.get();
    FlashHost host(std::move(player), "");
    int ready = 0;
    host.SetFlashCallHandler([&](const std::string&) { ++ready; });
    ASSERT_TRUE(host.LoadMovie(0, "/x.swf"));
    host.Play();
    ASSERT_TRUE(PumpUntil([&] { return ready > 0; }));
    // No answer within the time: the call is lost and the player let go, never waited on for ever.
    EXPECT_EQ(host.CallFunction(BuildFlashInvoke("TavSilent", {})), std::nullopt);
    EXPECT_FALSE(p->Connected());
    EXPECT_EQ(host.CallFunction(BuildFlashInvoke("TavEcho", {"x"})), std::nullopt);
    // A player let go has ended for the host too.
    int ended = 0;
    host.SetMovieEndedHandler([&] { ++ended; });
    EXPECT_TRUE(PumpUntil([&] { return ended == 1; }));
}

// A player that cannot be started ends as one that died: told once, from the event loop, and
// shown as never started, with the error of its start.
TEST(FlashHost, ExternalPlayerThatIsMissingFailsCleanly) {
    FlashHost host(std::make_unique<ExternalMoviePlayer>("/nonexistent/player", 500), "");
    int ended = 0;
    host.SetMovieEndedHandler([&] { ++ended; });
    EXPECT_FALSE(host.LoadMovie(0, "/x.swf"));
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(host.CallFunction(BuildFlashInvoke("F", {})), std::nullopt);
    ASSERT_TRUE(PumpUntil([&] { return ended > 0; }));
    EXPECT_TRUE(host.Movie()->NeverStarted());
    EXPECT_EQ(host.Movie()->StartError(), ENOENT);
    EXPECT_NE(host.Text().find("（未启动）"), std::string::npos) << host.Text();
    tav::ui::test::Pump(100);
    EXPECT_EQ(ended, 1);
}

// A wait inside a call of the movie (a modal box) runs the event loop, in which the host's owner
// lets go of it: the movie ends (its player dies) or the room is left. The host and its movie stay
// until the call has returned, pass nothing more on, and go then.
TEST(FlashHost, LetGoDuringAWaitInsideACallOfItsMovieGoesOnceTheCallReturns) {
    for (bool external : {false, true}) {
        SCOPED_TRACE(external ? "outside player, killed during the wait" : "scripted movie, let go during the wait");
        std::unique_ptr<FlashMovie> movie;
        ScriptedMovie* scripted = nullptr;
        if (external) {
            movie = std::make_unique<ExternalMoviePlayer>(MOVIE_PLAYER, tavtest::kHelperWaitMs);
        } else {
            movie = std::make_unique<ScriptedMovie>();
            scripted = static_cast<ScriptedMovie*>(movie.get());
        }
        auto* player = dynamic_cast<ExternalMoviePlayer*>(movie.get());
        QPointer<FlashHost> host = new FlashHost(std::move(movie), "");
        int calls = 0;
        bool waited = false, aliveAfterTheWait = false;
        host->SetFlashCallHandler([&](const std::string&) {
            if (++calls > 1) return;
            QEventLoop wait;
            // The wait goes on a while after the host is let go, as a box that is answered later.
            auto letGo = [&] {
                host->DeleteWhenIdle();
                QTimer::singleShot(100, &wait, &QEventLoop::quit);
            };
            host->SetMovieEndedHandler(letGo);
            QTimer::singleShot(0, &wait, [&] {
                if (player) {
                    kill(player->Pid(), SIGKILL);
                } else {
                    letGo();
                }
            });
            wait.exec();
            waited = true;
            aliveAfterTheWait = !host.isNull() && host->isHidden();
        });
        if (external) {
            ASSERT_TRUE(host->LoadMovie(0, "/x.swf"));
            host->Play();  // the player calls TavAppReady, served from the event loop
        } else {
            EXPECT_EQ(scripted->CallClient("TavAppReady", {}), std::nullopt);
            // Let go: the movie's calls reach no one.
            EXPECT_EQ(scripted->CallClient("TavAppFlashLog", {}), std::nullopt);
        }
        ASSERT_TRUE(PumpUntil([&] {
            tav::ui::test::FlushDeletes();
            return waited && host.isNull();
        }));
        EXPECT_TRUE(aliveAfterTheWait);
        EXPECT_EQ(calls, 1);
    }
}
