// The caption bar from fixture skins: placement, painting, modes, hit codes and the
// window buttons.
#include "client/skin/Q507CaptionBar.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "client/skin/Q507Button.h"
#include "client/skin/Q507Edit.h"
#include "client/skin/tests/SkinFixture.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace tav::ui;
using namespace skintest;
using tav::ui::test::PumpUntil;

namespace {

// The frame: records what reaches it and otherwise behaves as any window.
class FakeFrame : public AppWindow {
public:
    FakeFrame() { MakeFrameless(this); }
    intptr_t OnAppMessage(const AppMessage& m) override {
        messages.push_back(m);
        // Passes each message on after recording it, so system commands still maximise, minimise
        // or hide the frame.
        return AppWindow::OnAppMessage(m);
    }
    int Count(uint32_t msg, uint64_t w) const {
        int n = 0;
        // Counts messages that match both the message and its parameter.
        for (auto& m : messages) n += m.msg == msg && m.wParam == w;
        return n;
    }
    std::vector<AppMessage> messages;
    int enterKeys = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // Counts Return and Enter presses that reach the frame, then lets the window handle them.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) ++enterKeys;
        AppWindow::keyPressEvent(e);
    }
};

class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++counts[o];
        // Returning false lets the paint go ahead; the filter only counts per object.
        return false;
    }
    std::map<QObject*, int> counts;
};

class CaptionBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tavskinXXXXXX";
        // mkdtemp fills in the template in place; dir keeps a copy of the resulting path.
        dir = mkdtemp(templ);
    }
    void TearDown() override {
        // The bar goes before the frame: it is also the frame's Qt child, and deleting the frame
        // first would destroy it under the unique_ptr.
        owned.reset();
        delete frame;
        std::filesystem::remove_all(dir);
    }
    // A frame of the given size with the bar across its top.
    CQ507CaptionBar* Make(const std::string& controls, std::initializer_list<int> ids, int width = 1000,
                          int height = 60) {
        WriteSkin(dir, height, controls, ids);
        EXPECT_TRUE(LoadSkinDocument(dir, doc));
        frame = new FakeFrame;
        frame->resize(width, 400);
        // The frame is both the bar's parent and its message target, so commands are recorded in
        // FakeFrame::messages.
        owned = CQ507CaptionBar::Make(frame, frame, doc);
        auto* bar = static_cast<CQ507CaptionBar*>(owned.get());
        // Placed at the top across the full width, at the skin's height.
        bar->setGeometry(0, 0, width, bar->Height());
        return bar;
    }
    void Show() {
        frame->show();
        // Waits until the frame is on screen, so grabs and mouse events see real geometry.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
    }
    static QColor At(const QImage& shot, int x, int y) { return QColor(shot.pixel(x, y)); }

    std::string dir;
    pugi::xml_document doc;
    FakeFrame* frame = nullptr;
    std::unique_ptr<ICaptionBar> owned;
};

TEST_F(CaptionBarTest, AnchorsPlaceControlsAndFollowResizes) {
    // Expected positions of 27x20 buttons in a 60-high bar at widths 1000 and 800: right gives
    // 1000-27-10 = 963, the centres give (1000-27)/2 = 486, bottom gives 60-20-5 = 35 and the
    // vertical centre is (60-20)/2 = 20; top and bottom keep the origin, and an unknown word acts
    // as left.
    struct Row {
        int id;
        const char* align;
        int ox, oy;
        QPoint at1000, at800;
    } rows[] = {
        {1, "left", 10, 5, {10, 20}, {10, 20}},          {2, "right", 10, 5, {963, 20}, {763, 20}},
        {3, "top", 10, 5, {0, 0}, {0, 0}},               {4, "bottom", 10, 5, {0, 0}, {0, 0}},
        {5, "topleft", 10, 5, {10, 5}, {10, 5}},         {6, "topcenter", 10, 5, {486, 5}, {386, 5}},
        {7, "topright", 10, 0, {963, 0}, {763, 0}},      {8, "center", 10, 5, {486, 20}, {386, 20}},
        {9, "bottomleft", 10, 5, {10, 35}, {10, 35}},    {10, "bottomcenter", 10, 5, {486, 35}, {386, 35}},
        {11, "bottomright", 10, 5, {963, 35}, {763, 35}}, {12, "nonsense", 7, 5, {7, 20}, {7, 20}},
    };
    std::string xml;
    for (auto& r : rows) xml += ButtonXml(r.id, r.align, r.ox, r.oy, 27, 20);
    xml += "<edit id=\"1302\" align=\"bottomright\" alignwidth=\"3\" alignheight=\"2\" width=\"150\" height=\"30\"/>";
    // With no ids, no button gets state images, so only geometry is under test.
    CQ507CaptionBar* bar = Make(xml, {});
    Show();
    EXPECT_EQ(bar->Height(), 60);
    EXPECT_EQ(bar->sizeHint(), QSize(32767, 60));
    ASSERT_EQ(bar->Buttons().size(), std::size(rows));
    for (auto& r : rows) {
        ASSERT_NE(bar->Button(r.id), nullptr) << r.align;
        EXPECT_EQ(bar->Button(r.id)->geometry(), QRect(r.at1000, QSize(27, 20))) << r.align;
    }
    // The search box is placed by its skin size, and then takes its bitmap's size.
    ASSERT_EQ(bar->Edits().size(), 1u);
    // Bottom-right anchoring of the 150x30 box: x = 1000-150-3 = 847 and y = 60-30-2 = 28.
    EXPECT_EQ(bar->Edits()[0]->pos(), QPoint(1000 - 150 - 3, 60 - 30 - 2));
    // The resize reaches resizeEvent, which anchors every control again against the new width.
    bar->resize(800, 60);
    for (auto& r : rows) EXPECT_EQ(bar->Button(r.id)->pos(), r.at800) << r.align;
    EXPECT_EQ(bar->Edits()[0]->pos(), QPoint(800 - 150 - 3, 60 - 30 - 2));
}

TEST_F(CaptionBarTest, PaintsBackgroundEdgesLogoStripsAndButtonStates) {
    std::string xml = ButtonXml(1200, "left", 300, 0, 40, 20) + ButtonXml(1201, "left", 400, 0, 40, 20) +
                      ButtonXml(1202, "left", 500, 0, 40, 20) + ButtonXml(1203, "left", 600, 0, 40, 20);
    CQ507CaptionBar* bar = Make(xml, {1200, 1201, 1202});  // 1203 has no images at all
    Show();
    // grab renders the bar together with its child buttons, so the shot shows the whole caption.
    QImage shot = bar->grab().toImage();
    const int w = 1000, h = 60;
    struct Point {
        const char* what;
        int x, y;
        QColor colour;
    } points[] = {
        {"background", 800, 30, kBack},     {"left edge", 3, 30, kLeft},          {"right edge", w - 4, 30, kRight},
        {"logo", 120, 20, kLogo},           {"top strip", 500, 1, kTop},          {"bottom strip", 500, h - 1, kBottom},
        {"left strip", 1, 30, kLeftStrip},  {"right strip", w - 1, 30, kRightStrip},
        {"button without images", 620, 30, kBack},
    };
    // Each point lies where that image is drawn topmost; button 1203 has no image at all, so the
    // bar's background shows at x 620.
    for (auto& p : points) EXPECT_EQ(At(shot, p.x, p.y), p.colour) << p.what;

    // Button states: normal, hovered (over), pressed (the "active" image), active mode (over).
    auto buttonColour = [&](int id) {
        QWidget* b = bar->Button(id);
        QImage img = bar->grab().toImage();
        // Samples the middle of the 40x20 button, 20 and 10 pixels in from its corner.
        return At(img, b->x() + 20, b->y() + 10);
    };
    CQ507Button* b = bar->Button(1201);
    EXPECT_EQ(buttonColour(1201), StateColour(1201, 0));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // Sent directly, so hover is set without moving the real cursor.
    QCoreApplication::sendEvent(b, &enter);
    EXPECT_TRUE(b->IsHovered());
    EXPECT_EQ(buttonColour(1201), StateColour(1201, 1));
    // A pressed button shows its "active" state image (state 3), not the push image.
    b->setDown(true);
    EXPECT_EQ(buttonColour(1201), StateColour(1201, 3));
    b->setDown(false);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    EXPECT_EQ(buttonColour(1201), StateColour(1201, 0));
    // Entering mode 1202 marks button 1202 active, which draws its over image.
    bar->SetMode(1202);
    EXPECT_EQ(buttonColour(1202), StateColour(1202, 1));
    bar->Button(1202)->setDown(true);  // active wins over pressed
    EXPECT_EQ(buttonColour(1202), StateColour(1202, 1));
    bar->Button(1202)->setDown(false);
    // The stretched background is cached at the bar's size.
    EXPECT_EQ(bar->StretchedBackground().size(), QSize(w, h));
}

TEST_F(CaptionBarTest, TransparentButtonPixelsShowTheBar) {
    CQ507CaptionBar* bar = Make(ButtonXml(1200, "left", 300, 0, 40, 20), {});
    // Replaces the normal image with a fully transparent one; LoadSkin then rebuilds the buttons
    // from the same document, so the new file is read.
    SolidPng(dir + "/b1200_normal.png", 4, 4, QColor(0, 0, 0, 0));
    bar->LoadSkin(doc);
    bar->resize(1000, 60);
    Show();
    QImage shot = bar->grab().toImage();
    // x 320 lies inside the button (300 to 340), yet the bar's background shows.
    EXPECT_EQ(At(shot, 320, 30), kBack);
}

TEST_F(CaptionBarTest, ModeChangeRepaintsOnlyTheTwoButtons) {
    std::string xml;
    for (int id = 1200; id <= 1206; ++id) xml += ButtonXml(id, "left", 200 + (id - 1200) * 50, 0, 40, 20);
    CQ507CaptionBar* bar = Make(xml, {1200, 1201, 1202, 1203, 1204, 1205, 1206});
    // The starting mode is set before showing, so only later repaints are counted.
    bar->SetMode(1200);
    Show();
    // Lets pending paints finish before counting starts.
    tav::ui::test::Pump(100);
    PaintCounter counter;
    for (auto* b : bar->Buttons()) b->installEventFilter(&counter);

    bar->SetMode(1203);
    tav::ui::test::Pump(100);
    EXPECT_FALSE(bar->Button(1200)->IsActive());
    EXPECT_TRUE(bar->Button(1203)->IsActive());
    // Exactly the two buttons whose active state flipped got paint events.
    EXPECT_EQ(counter.counts.size(), 2u);
    EXPECT_GE(counter.counts[bar->Button(1200)], 1);
    EXPECT_GE(counter.counts[bar->Button(1203)], 1);

    counter.counts.clear();
    // Repeating the current mode returns early, so no button repaints.
    bar->SetMode(1203);
    tav::ui::test::Pump(100);
    EXPECT_TRUE(counter.counts.empty());
    EXPECT_TRUE(bar->Button(1203)->IsActive());
    EXPECT_EQ(bar->Mode(), 1203);
    for (auto* b : bar->Buttons()) b->removeEventFilter(&counter);
}

TEST_F(CaptionBarTest, HitCodes) {
    // Top-right buttons 20 pixels wide at offsets 100, 75, 50, 25 and 0; each case point is 10
    // pixels inside, so minimise at 1000-100-10 = 890 lies between 880 and 900.
    std::string xml = ButtonXml(0xF020, "topright", 100, 0, 20, 20) + ButtonXml(0xF030, "topright", 75, 0, 20, 20) +
                      ButtonXml(0xF120, "topright", 50, 0, 20, 20) + ButtonXml(0xF060, "topright", 25, 0, 20, 20) +
                      ButtonXml(0xF180, "topright", 0, 0, 20, 20) + ButtonXml(1200, "left", 200, 0, 20, 20) +
                      ButtonXml(0xF060, "left", 300, 0, 20, 20);
    CQ507CaptionBar* bar = Make(xml, {});
    Show();
    // Buttons() keeps skin order, so back() is the close button anchored left at 300.
    bar->Buttons().back()->hide();  // a hidden close button is caption
    auto at = [&](int x, int y) { return bar->HitTest(bar->mapToGlobal(QPoint(x, y))); };
    struct Case {
        const char* what;
        int x, y, code;
    } cases[] = {
        {"caption", 500, 30, 2},      {"minimise", 1000 - 100 - 10, 5, 8}, {"maximise", 1000 - 75 - 10, 5, 9},
        {"restore", 1000 - 50 - 10, 5, 9}, {"close", 1000 - 25 - 10, 5, 20}, {"help", 1000 - 10, 5, 21},
        {"section button", 210, 30, 2}, {"hidden button", 310, 30, 2},     {"below the bar", 500, 70, 0},
        {"left of the bar", -1, 30, 0},
    };
    for (auto& c : cases) EXPECT_EQ(at(c.x, c.y), c.code) << c.what;
    // A button that holds the mouse decides wherever the mouse is.
    bar->Button(0xF060)->setDown(true);
    // Point (500, 30) is plain caption, yet the held button's code wins.
    EXPECT_EQ(at(500, 30), 20);
    bar->Button(0xF060)->setDown(false);
}

TEST_F(CaptionBarTest, WindowButtonsAndTheMaximiseIdFollowingTheWindow) {
    std::string xml = ButtonXml(0xF020, "topright", 80, 0, 20, 20) + ButtonXml(0xF030, "topright", 50, 0, 20, 20) +
                      ButtonXml(0xF060, "topright", 20, 0, 20, 20) + ButtonXml(0xF180, "topright", 0, 0, 20, 20) +
                      ButtonXml(1204, "left", 200, 0, 20, 20);
    CQ507CaptionBar* bar = Make(xml, {});
    Show();
    CQ507Button* max = bar->Buttons()[1];
    ASSERT_TRUE(max->IsMaximizeButton());
    EXPECT_EQ(max->GetId(), 0xF030);

    // The click is released while the window is still normal, so the posted command is maximise;
    // the state change that follows rewrites the id to restore through the bar's event filter.
    QTest::mouseClick(max, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return frame->isMaximized(); }));
    EXPECT_EQ(frame->Count(WM_SYSCOMMAND, 0xF030), 1);
    EXPECT_EQ(max->GetId(), 0xF120);
    EXPECT_EQ(max->objectName(), QString::number(0xF120));

    // A right click changes nothing.
    QTest::mouseClick(max, Qt::RightButton);
    tav::ui::test::Pump(100);
    EXPECT_TRUE(frame->isMaximized());
    EXPECT_EQ(max->GetId(), 0xF120);

    // A double click on the caption restores; the button then maximises again.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(500, 30));
    ASSERT_TRUE(PumpUntil([&] { return !frame->isMaximized(); }));
    EXPECT_EQ(max->GetId(), 0xF030);
    // The button reports maximise again, so a second maximise command is counted.
    QTest::mouseClick(max, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return frame->isMaximized(); }));
    EXPECT_EQ(frame->Count(WM_SYSCOMMAND, 0xF030), 2);
    QTest::mouseClick(max, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !frame->isMaximized(); }));
    EXPECT_EQ(frame->Count(WM_SYSCOMMAND, 0xF120), 1);

    // Other ids are commands; help does nothing.
    QTest::mouseClick(bar->Button(1204), Qt::LeftButton);
    EXPECT_EQ(frame->Count(WM_COMMAND, 1204), 1);
    // The help id is posted, so the test pumps until it arrives; the frame stays shown.
    QTest::mouseClick(bar->Button(0xF180), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return frame->Count(WM_SYSCOMMAND, 0xF180) == 1; }));
    EXPECT_TRUE(frame->isVisible());

    QTest::mouseClick(bar->Button(0xF020), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return frame->isMinimized(); }));
    // Restored first, so the close click lands on a visible window.
    frame->showNormal();
    QTest::mouseClick(bar->Button(0xF060), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !frame->isVisible(); }));
}

TEST_F(CaptionBarTest, MissingOrGarbledSkinPaintsNothing) {
    // Empty text, a truncated document and absurd values: height -5 clamps to 0, width 99999999 to
    // 8192 and logo width -3 to 0.
    for (const char* text : {"", "<skin><caption", "<skin><caption height=\"-5\"><button id=\"x\" width=\"99999999\"/>"
                                                  "<logo width=\"-3\"/></caption></skin>"}) {
        pugi::xml_document garbled;
        garbled.load_string(text);
        FakeFrame f;
        f.resize(400, 300);
        auto made = CQ507CaptionBar::Make(&f, &f, garbled);
        auto* bar = static_cast<CQ507CaptionBar*>(made.get());
        // Height comes from the clamped skin value, not from the geometry.
        EXPECT_EQ(bar->Height(), 0) << text;
        // Given a real size, so paintEvent would draw if there were a background image.
        bar->setGeometry(0, 0, 400, 30);
        f.show();
        QImage shot = f.grab().toImage();
        // Nothing of the bar's own: the frame's background shows through.
        EXPECT_EQ(shot.pixel(200, 10), shot.pixel(200, 200)) << text;
    }
}

}  // namespace
