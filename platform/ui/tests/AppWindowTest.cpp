#include "platform/ui/AppWindow.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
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

// Calls a function with every event that reaches the object it watches.
class EventWatch : public QObject {
public:
    EventWatch(QObject* watched, std::function<void(QEvent*)> f) : QObject(watched), f_(std::move(f)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        f_(e);
        return false;
    }

private:
    std::function<void(QEvent*)> f_;
};

// Minimised, once the window system has said so: a platform that tells it later would otherwise
// minimise the window again after a restore that follows at once.
void Minimise(QWidget& window) {
    int told = 0;
    auto* counter = new EventCounter(QEvent::WindowStateChange, &told, window.windowHandle());
    window.windowHandle()->installEventFilter(counter);
    window.showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return told > 0; }));
    delete counter;
}

// The client's message box on the screen, or null.
MessageBox* ShownMessageBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = dynamic_cast<MessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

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

// A window opened with its owner (a dialog opened window-modal, a tool window shown) comes at
// once over an owner on the screen, and over a minimised owner only once the owner is back; it
// comes once, and not after its answer. A tool window hidden while it waits never comes.
TEST(AppWindow, WindowOpenedWithItsOwnerWaitsForAMinimisedOwner) {
    for (bool dialogKind : {true, false}) {
        for (bool minimised : {true, false}) {
            SCOPED_TRACE(std::string(dialogKind ? "dialog" : "tool window") +
                         (minimised ? " over a minimised owner" : " over a shown owner"));
            AppWindow owner;
            auto* view = new QWidget(&owner);  // the window's parent may be any widget of the owner
            owner.show();
            // Shown but not yet on the screen is off it too.
            EXPECT_TRUE(OffScreen(&owner));
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
            if (minimised) owner.showMinimized();
            EXPECT_EQ(OffScreen(&owner), minimised);
            QPointer<QWidget> window = dialogKind ? new QDialog(view) : new QWidget(view, Qt::Tool);
            int shows = 0;
            window->installEventFilter(new EventCounter(QEvent::Show, &shows, window));
            auto open = [&] {
                if (dialogKind) {
                    OpenWithOwner(static_cast<QDialog*>(window.data()));
                } else {
                    ShowWithOwner(window);
                }
            };
            open();
            open();  // asked twice while it waits: it still comes once
            EXPECT_EQ(window->isVisible(), !minimised);
            owner.showMaximized();  // back, in another state than before
            EXPECT_TRUE(window->isVisible());
            if (dialogKind) {
                EXPECT_EQ(window->windowModality(), Qt::WindowModal);
            }
            EXPECT_EQ(shows, 1);
            if (dialogKind) {
                static_cast<QDialog*>(window.data())->accept();
            } else {
                HideWithOwner(window);
            }
            owner.showMinimized();
            owner.showNormal();
            EXPECT_FALSE(window->isVisible());
            EXPECT_EQ(shows, 1);
            if (!dialogKind) {
                owner.showMinimized();
                ShowWithOwner(window);
                HideWithOwner(window);
                owner.showNormal();
                EXPECT_FALSE(window->isVisible());
                EXPECT_EQ(shows, 1);
            }
        }
    }
}

// A modal dialog over a minimised owner runs once the owner is back and gives its answer; one
// closed (by its title, as the frame closes the wait dialog) or destroyed while it waits never
// shows and gives the answer as it stands; a message box waits the same way.
TEST(AppWindow, ModalDialogOverAMinimisedOwnerRunsOnceTheOwnerIsBack) {
    enum End { kAnswered, kClosed, kDestroyed, kMessageBox };
    for (End end : {kAnswered, kClosed, kDestroyed, kMessageBox}) {
        SCOPED_TRACE(end);
        AppWindow owner;
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        ASSERT_NO_FATAL_FAILURE(Minimise(owner));
        auto* parent = new QWidget(&owner);
        QPointer<AppDialog> dialog = new AppDialog(parent);
        dialog->SetAppTitle("ModalLike");
        int shows = 0;
        dialog->installEventFilter(new EventCounter(QEvent::Show, &shows, dialog));
        bool shownWhileAway = true;
        MessageBox* box = nullptr;
        bool boxShownWhileAway = true;
        QTimer answer;
        answer.setInterval(10);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            // Inside the modal loop once the dialog is up.
            if (end == kMessageBox) {
                if ((box = ShownMessageBox())) box->Buttons().front()->click();
            } else if (dialog && dialog->isVisible()) {
                dialog->done(7);
            }
        });
        QTimer::singleShot(0, [&] {
            // The wait has begun: nothing of it is on the screen.
            shownWhileAway = dialog && dialog->isVisible();
            for (QWidget* w : QApplication::topLevelWidgets())
                if (dynamic_cast<MessageBox*>(w)) boxShownWhileAway = w->isVisible();
            if (end == kClosed) SendAppMessage(FindAppWindow("ModalLike"), WM_CLOSE);
            if (end == kDestroyed) delete parent;
            owner.showNormal();
            answer.start();
        });
        int result = -1;
        if (end == kMessageBox) {
            result = AppMessageBox(parent, "text", "caption", MB_OKCANCEL);
        } else {
            result = ExecWithOwner(dialog);
        }
        answer.stop();
        EXPECT_FALSE(shownWhileAway);
        switch (end) {
            case kAnswered:
                EXPECT_EQ(result, 7);
                EXPECT_EQ(shows, 1);
                break;
            case kClosed:
                EXPECT_EQ(result, 0);
                tav::ui::test::Pump(50);
                EXPECT_EQ(shows, 0);
                break;
            case kDestroyed:
                EXPECT_EQ(result, QDialog::Rejected);
                EXPECT_TRUE(dialog.isNull());
                break;
            case kMessageBox:
                EXPECT_FALSE(boxShownWhileAway);
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(result, IDOK);
                break;
        }
    }
}

// A window over a window over the frame (a page's box over the song window) opens only once
// every owner is on the screen: a hidden owner is not. One that is up goes with an owner the
// program hides and comes back with it; once answered it stays away. A modal box over a hidden
// owner waits, and its wait ends when that owner goes (the box goes with it).
TEST(AppWindow, WindowOverAHiddenOwnerWaitsAndGoesAndComesWithIt) {
    AppWindow frame;
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    auto* view = new QWidget(&frame);
    QPointer<QWidget> song = new QWidget(view, Qt::Tool);
    auto* page = new QWidget(song);
    QPointer<QDialog> box = new QDialog(page);
    EXPECT_TRUE(OffScreen(song));  // hidden
    EXPECT_TRUE(OwnersOnScreen(song));
    EXPECT_FALSE(OwnersOnScreen(box));

    OpenWithOwner(box);
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(ShowPending(box));
    // The song window waits for a minimised frame; the box waits for both.
    frame.showMinimized();
    ShowWithOwner(song);
    EXPECT_FALSE(song->isVisible());
    EXPECT_TRUE(ShowPending(song));
    frame.showNormal();
    ASSERT_TRUE(PumpUntil([&] { return song->isVisible() && box->isVisible(); }));
    EXPECT_FALSE(ShowPending(box));
    // Hidden by the program: the box goes with it, and comes back with it, still open.
    HideWithOwner(song);
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(ShowPending(box));
    ShowWithOwner(song);
    ASSERT_TRUE(PumpUntil([&] { return box->isVisible(); }));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    box->accept();
    HideWithOwner(song);
    ShowWithOwner(song);
    tav::ui::test::Pump(50);
    EXPECT_FALSE(box->isVisible());

    // A modal box over the hidden song window: it waits, and the song window's end ends it.
    HideWithOwner(song);
    QPointer<QMessageBox> modal = new QMessageBox(QMessageBox::NoIcon, "t", "text", QMessageBox::Ok, page);
    bool waited = false;
    QTimer::singleShot(20, [&] {
        waited = modal && !modal->isVisible();
        delete song.data();
    });
    EXPECT_EQ(ExecWithOwner(modal), QDialog::Rejected);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(modal.isNull());
    EXPECT_TRUE(box.isNull());
}

// Every dialog that opens, over its owner or alone, has its size and place before its window is
// created: the window is created where it then stands, on the middle of its owner as the owner
// stands when the dialog opens (of the screen without one), and the toolkit's window holds that
// place. (A window the toolkit moves or resizes between creating and mapping it is placed by the
// window manager, and the toolkit may never learn where.) The cases: the client's own fixed-size
// dialog, message boxes with a short and a long text, a page's prompt, a box without an owner;
// each opened and run, over an owner on the screen and over one that moved while minimised.
TEST(AppWindow, DialogGetsItsSizeAndPlaceBeforeItsWindowIsCreated) {
    std::string longText;  // wider than the box: it wraps
    for (int i = 0; i < 12; ++i) longText += "这是一段很长的通知，请看完 see https://example.invalid/notice ";
    struct Make {
        const char* what;
        std::function<QDialog*(QWidget* parent)> make;
    } makes[] = {
        {"fixed-size dialog",
         [](QWidget* parent) {
             auto* d = new AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint);
             d->setFixedSize(474, 173);
             return static_cast<QDialog*>(d);
         }},
        {"message box", [](QWidget* parent) { return MakeMessageBox(parent, "抱歉，更新失败，稍后请重试。", "提示"); }},
        {"message box with a long text",
         [&](QWidget* parent) { return MakeMessageBox(parent, longText, "提示", MB_YESNO); }},
        {"prompt",
         [](QWidget* parent) {
             auto* d = new QInputDialog(parent);
             d->setLabelText("昵称");
             d->setTextValue("甲");
             return static_cast<QDialog*>(d);
         }},
    };
    for (const Make& m : makes) {
        for (int where = 0; where < 3; ++where) {
            for (bool exec : {false, true}) {
                const bool owned = where != 2, away = where == 1;
                const char* over = where == 0 ? ", over its owner"
                                   : away     ? ", over an owner that moved while minimised"
                                              : ", alone";
                SCOPED_TRACE(std::string(m.what) + over + (exec ? ", run" : ", opened"));
                AppWindow owner;
                owner.setGeometry(100, 80, 800, 600);
                owner.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
                if (away) {
                    ASSERT_NO_FATAL_FAILURE(Minimise(owner));
                }
                QPointer<QDialog> dialog = m.make(owned ? new QWidget(&owner) : nullptr);
                // Where the window stands when it is created.
                std::optional<QRect> created;
                new EventWatch(dialog, [&](QEvent* e) {
                    if (e->type() == QEvent::WinIdChange && !created) created = dialog->geometry();
                });
                std::optional<QRect> shown, held;
                auto look = [&] {
                    if (!dialog || !dialog->isVisible() || shown) return;
                    shown = dialog->geometry();
                    held = dialog->windowHandle()->geometry();
                    if (exec) dialog->done(1);
                };
                QTimer looker;
                QObject::connect(&looker, &QTimer::timeout, look);
                looker.start(5);
                if (away) {
                    QTimer::singleShot(0, [&] {
                        owner.move(20, 10);
                        owner.showNormal();
                    });
                }
                if (exec) {
                    ExecWithOwner(dialog);
                } else {
                    OpenWithOwner(dialog);
                    ASSERT_TRUE(PumpUntil([&] { return shown.has_value(); }));
                }
                ASSERT_TRUE(shown.has_value());
                ASSERT_TRUE(created.has_value());
                EXPECT_EQ(*created, *shown);
                EXPECT_EQ(*held, *shown);
                const QPoint middle = owned ? owner.frameGeometry().center()
                                            : dialog->screen()->availableGeometry().center();
                EXPECT_LE((shown->center() - middle).manhattanLength(), 4)
                    << shown->x() << "," << shown->y() << " " << shown->width() << "x" << shown->height();
                // The whole text stands inside the box, a long one in lines no wider than 500 pixels.
                bool wrapped = false;
                for (QLabel* label : dialog->findChildren<QLabel*>()) {
                    if (label->wordWrap()) {
                        wrapped = true;
                        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
                        EXPECT_LE(label->width(), 500);
                    }
                    EXPECT_TRUE(dialog->rect().contains(label->geometry()));
                }
                EXPECT_EQ(wrapped, std::string(m.what) == "message box with a long text");
                delete dialog.data();
            }
        }
    }
}

// A window that is up goes off the screen with a minimised owner, also when the owner is
// minimised right as the window opens (as the window manager may iconify the owner while the
// window is being mapped, and then leave the new window on the desktop), and comes back with the
// owner, still open and where it was: a dialog, a modal one inside its wait, a tool window, and a
// dialog over the tool window.
TEST(AppWindow, WindowUpGoesWithAMinimisedOwnerAndComesBackWithIt) {
    enum Kind { kDialog, kModal, kTool, kOverTool };
    for (Kind kind : {kDialog, kModal, kTool, kOverTool}) {
        for (bool atOnce : {false, true}) {
            SCOPED_TRACE(std::to_string(kind) + (atOnce ? ", minimised as it opens" : ", minimised once it is up"));
            AppWindow owner;
            owner.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
            auto* view = new QWidget(&owner);
            QPointer<QWidget> tool = new QWidget(view, Qt::Tool);
            tool->setGeometry(150, 150, 300, 100);
            QPointer<QDialog> dialog = new QDialog(kind == kOverTool ? static_cast<QWidget*>(tool) : view);
            QWidget* window = kind == kTool ? tool.data() : dialog.data();
            int shows = 0;
            window->installEventFilter(new EventCounter(QEvent::Show, &shows, window));
            bool finished = false;
            QObject::connect(dialog, &QDialog::finished, [&] { finished = true; });
            bool awayMinimised = false, pendingMinimised = false, back = false, otherAway = false;
            QRect before, after;
            auto check = [&] {
                before = window->geometry();
                if (atOnce) {
                    owner.showMinimized();
                } else {
                    ASSERT_NO_FATAL_FAILURE(Minimise(owner));
                }
                awayMinimised = !window->isVisible();
                pendingMinimised = ShowPending(window);
                if (kind == kOverTool) otherAway = !tool->isVisible();
                owner.showNormal();
                back = PumpUntil([&] { return window->isVisible(); });
                after = window->geometry();
            };
            if (kind == kTool || kind == kOverTool) ShowWithOwner(tool);
            if (kind == kOverTool) {
                ASSERT_TRUE(PumpUntil([&] { return !OffScreen(tool); }));
            }
            if (kind == kModal) {
                QTimer::singleShot(0, [&] {
                    check();
                    dialog->done(5);
                });
                EXPECT_EQ(ExecWithOwner(dialog), 5);
            } else {
                if (kind == kDialog || kind == kOverTool) OpenWithOwner(dialog);
                if (!atOnce) {
                    ASSERT_TRUE(PumpUntil([&] { return window->isVisible(); }));
                }
                check();
                EXPECT_FALSE(finished);
            }
            EXPECT_TRUE(awayMinimised);
            EXPECT_TRUE(pendingMinimised);
            if (kind == kOverTool) {
                EXPECT_TRUE(otherAway);
            }
            EXPECT_TRUE(back);
            EXPECT_EQ(after, before);
            EXPECT_EQ(shows, 2);
            delete dialog.data();
            delete tool.data();
        }
    }
}

// A restore brings a minimised window back in the state it had before (maximised stays
// maximised) and leaves a window on the screen as it is.
TEST(AppWindow, RestoreBringsBackOnlyAWindowOffTheScreen) {
    struct Case {
        const char* what;
        Qt::WindowStates before;
        Qt::WindowStates after;
        bool changes;
    } cases[] = {
        {"normal", Qt::WindowNoState, Qt::WindowNoState, false},
        {"maximised", Qt::WindowMaximized, Qt::WindowMaximized, false},
        {"minimised", Qt::WindowMinimized, Qt::WindowNoState, true},
        {"minimised from maximised", Qt::WindowMinimized | Qt::WindowMaximized, Qt::WindowMaximized, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.setWindowState(c.before);
        int changes = 0;
        window.installEventFilter(new EventCounter(QEvent::WindowStateChange, &changes, &window));
        RestoreWindow(&window);
        EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.after);
        EXPECT_EQ(changes > 0, c.changes);
        EXPECT_TRUE(window.isVisible());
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
