#include "platform/ui/AppWindow.h"

#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Instance.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace tav::ui;
using tav::ui::test::PumpUntil;

namespace {

class Recorder : public AppWindow {
public:
    struct Seen {
        AppMessage m;
        bool onUi;
    };
    intptr_t OnAppMessage(const AppMessage& m) override {
        seen.push_back({m, OnUiThread()});
        if (onMessage) onMessage(m);
        if (m.msg == 0x777) return 42;
        return AppWindow::OnAppMessage(m);
    }
    std::vector<Seen> seen;
    std::function<void(const AppMessage&)> onMessage;
};

// Counts the events of one type that reach the objects it filters.
class EventCounter : public QObject {
public:
    EventCounter(QEvent::Type type, int* count, QObject* parent) : QObject(parent), type_(type), count_(count) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == type_) ++*count_;
        return false;
    }

private:
    QEvent::Type type_;
    int* count_;
};

}  // namespace

TEST(AppWindow, PostsFromWorkersArriveInOrderOnTheUiThread) {
    Recorder w;
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&w, t] {
            for (int i = 0; i < kEach; ++i) {
                // The text lives on this stack only; the message carries its own copy.
                std::string text = "t" + std::to_string(t) + ":" + std::to_string(i);
                ASSERT_TRUE(PostAppMessage(&w, WM_USER + 1, static_cast<uint64_t>(t), i, text));
            }
        });
    }
    for (auto& th : workers) th.join();
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == kThreads * kEach; }));
    std::vector<int> next(kThreads, 0);
    for (const auto& s : w.seen) {
        EXPECT_TRUE(s.onUi);
        int t = static_cast<int>(s.m.wParam);
        EXPECT_EQ(s.m.lParam, next[t]);
        EXPECT_EQ(s.m.text, "t" + std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(AppWindow, PostToAGoneWindowIsDropped) {
    auto* w = new Recorder;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread poster([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            if (PostAppMessage(w, WM_USER + 2)) ++accepted;
        }
    });
    PumpUntil([&] { return accepted > 10; }, 2000);
    delete w;  // while the worker still posts
    stop = true;
    poster.join();
    EXPECT_FALSE(PostAppMessage(w, WM_USER + 2));
    EXPECT_FALSE(PostAppMessage(nullptr, WM_USER + 2));
    tav::ui::test::Pump(50);  // nothing left to deliver to the dead window
}

TEST(AppWindow, SendIsADirectCallOnlyOnTheUiThread) {
    Recorder w;
    EXPECT_EQ(SendAppMessage(&w, 0x777), 42);
    ASSERT_EQ(w.seen.size(), 1u);
    intptr_t fromWorker = 0;
    std::thread([&] { fromWorker = SendAppMessage(&w, 0x777); }).join();
    EXPECT_EQ(fromWorker, -1);
    EXPECT_EQ(w.seen.size(), 1u);
}

TEST(AppWindow, FindsWindowsByTitle) {
    Recorder a, b;
    a.SetAppTitle("TitleA");
    b.SetAppTitle("TitleB");
    EXPECT_EQ(FindAppWindow("TitleB"), &b);
    EXPECT_EQ(b.windowTitle(), QString("TitleB"));
    EXPECT_EQ(FindAppWindow("nobody"), nullptr);
    EXPECT_TRUE(PostAppMessageToTitle("TitleA", WM_USER + 3, 7));
    EXPECT_FALSE(PostAppMessageToTitle("nobody", WM_USER + 3));
    ASSERT_TRUE(PumpUntil([&] { return !a.seen.empty(); }));
    EXPECT_EQ(a.seen[0].m.wParam, 7u);
    EXPECT_TRUE(b.seen.empty());
    {
        Recorder c;
        c.SetAppTitle("TitleC");
        EXPECT_TRUE(AppWindowExists("TitleC"));
    }
    EXPECT_FALSE(AppWindowExists("TitleC"));
}

TEST(AppWindow, ModalLoopStillDeliversPostedMessages) {
    Recorder frame;
    AppDialog dialog;
    dialog.SetAppTitle("WaitLike");
    frame.onMessage = [&](const AppMessage& m) {
        if (m.msg == WM_USER + 4) SendAppMessage(FindAppWindow("WaitLike"), WM_CLOSE);
    };
    std::thread worker;
    QTimer::singleShot(0, [&] { worker = std::thread([&] { PostAppMessage(&frame, WM_USER + 4); }); });
    QTimer::singleShot(5000, &dialog, [&] { dialog.done(99); });  // bound the test
    int result = dialog.exec();
    worker.join();
    EXPECT_NE(result, 99);
    ASSERT_EQ(frame.seen.size(), 1u);
}

TEST(AppWindow, AnnouncedTitleIsSeenAndRestoredFromAnotherProcess) {
    std::string title = "TavUiTest-" + std::to_string(getpid());
    auto* w = new Recorder;
    w->SetAppTitle(title, true);
    ASSERT_TRUE(w->Announced());
    w->showMinimized();
    EXPECT_TRUE(tav::WindowExists(title));
    // Another process would do exactly this.
    ASSERT_TRUE(tav::RequestWindowRestore(title));
    ASSERT_TRUE(PumpUntil([&] { return !w->seen.empty(); }));
    EXPECT_EQ(w->seen[0].m.msg, WM_APP_RESTORE);
    EXPECT_FALSE(w->isMinimized());
    delete w;
    EXPECT_FALSE(tav::WindowExists(title));
}

// A dialog opened with its owner opens window-modal at once over an owner on the screen, and
// over a minimised owner only once the owner is back; it opens once, and not after its answer.
TEST(AppWindow, DialogOpenedWithItsOwnerWaitsForAMinimisedOwner) {
    for (bool minimised : {true, false}) {
        SCOPED_TRACE(minimised ? "over a minimised owner" : "over a shown owner");
        AppWindow owner;
        auto* view = new QWidget(&owner);  // the dialog's parent may be any widget of the owner
        owner.show();
        if (minimised) owner.showMinimized();
        QPointer<QDialog> dialog = new QDialog(view);
        int shows = 0;
        dialog->installEventFilter(new EventCounter(QEvent::Show, &shows, dialog));
        OpenWithOwner(dialog);
        EXPECT_EQ(dialog->isVisible(), !minimised);
        owner.showMaximized();  // back, in another state than before
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(shows, 1);
        dialog->accept();
        owner.showMinimized();
        owner.showNormal();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(shows, 1);
    }
}

TEST(AppWindow, CaptionMovesAndMaximisesItsWindow) {
    QWidget window;
    MakeFrameless(&window);
    window.setGeometry(100, 100, 400, 300);
    auto* caption = new QWidget(&window);
    caption->setGeometry(0, 0, 400, 30);
    InstallCaptionMover(caption);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    QPoint start = window.pos();
    // Without a window manager the window follows the mouse by hand.
    QTest::mousePress(caption, Qt::LeftButton, {}, QPoint(10, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 40), caption->mapToGlobal(QPointF(60, 40)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(caption, &move);
    QTest::mouseRelease(caption, Qt::LeftButton, {}, QPoint(60, 40));
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));
    QTest::mouseDClick(caption, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(window.isMaximized());
    QTest::mouseDClick(caption, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(window.isMaximized());
}
