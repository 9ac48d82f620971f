// The skinned controls on their own: the search box, the bitmap button and the progress bar.
#include <QKeyEvent>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include "client/skin/BitmapButtonEx.h"
#include "client/skin/ProgressStatic.h"
#include "client/skin/Q507Edit.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace tav::ui;

namespace {

// Counts the two ways a search can reach the host window: the WM_HEAD_SEARCH message the box
// sends, and Return key presses that propagate up from the focused box.
class Frame : public AppWindow {
public:
    Frame() { SetAppTitle("Ravo在线KTV"); }
    // The counter runs before the base handler, and the message is still passed on, so default
    // handling is kept.
    intptr_t OnAppMessage(const AppMessage& m) override {
        if (m.msg == WM_HEAD_SEARCH) ++searches;
        return AppWindow::OnAppMessage(m);
    }
    int searches = 0, enterKeys = 0;

protected:
    // Counts only presses that the box lets through to its parent; a box that consumed Return
    // would leave enterKeys at 0.
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Return) ++enterKeys;
        AppWindow::keyPressEvent(e);
    }
};

QPixmap Solid(int w, int h, QColor c) {
    QPixmap pm(w, h);
    pm.fill(c);
    return pm;
}

TEST(SearchBox, TwoSizesButtonClickAndEnter) {
    Frame frame;
    frame.resize(400, 100);
    auto* box = new CQ507Edit(&frame);
    box->SetTextRect(QRect(20, 4, 105, 13));
    box->SetButtonRect(QRect(128, 3, 15, 15));
    box->SetNotify(&frame);
    // The requested 150x30 is overridden: the checks below expect 147x24, the size of the current
    // bitmap.
    box->setGeometry(10, 10, 150, 30);  // the skin's size; the bitmap decides
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(box->size(), QSize(147, 24));
    EXPECT_EQ(box->CurrentBitmap().size(), QSize(147, 24));

    // Empty: the button does nothing.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(135, 10));
    EXPECT_EQ(frame.searches, 0);

    box->setText(QStringLiteral("月亮"));
    // The height drops from 24 to 23 once there is text, so the box switches to a different bitmap
    // for the filled state; clearing it at the end brings back 24.
    EXPECT_EQ(box->size(), QSize(147, 23));
    // (20,10) lies in the text rect (x 20 to 124), not in the button rect (x 128 to 142, y 3 to
    // 17), so it must not search.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(20, 10));  // in the text: no search
    EXPECT_EQ(frame.searches, 0);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(135, 10));
    EXPECT_EQ(frame.searches, 1);
    // Only the left button triggers a search; the right click at the same point leaves the count
    // at 1.
    QTest::mouseClick(box, Qt::RightButton, {}, QPoint(135, 10));
    EXPECT_EQ(frame.searches, 1);

    // Enter reaches the frame once, as a key press.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(frame.enterKeys, 1);
    box->clear();
    EXPECT_EQ(box->size(), QSize(147, 24));
    // With this set, a click on the button searches even with empty text, which raised no search
    // at the start of the test.
    box->SetWorksWhenEmpty(true);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(135, 10));
    EXPECT_EQ(frame.searches, 2);
}

TEST(BitmapButton, HalvesOnHoverAndLeave) {
    QWidget parent;
    // The button gets a pointing-hand cursor without any setup, as the check right after
    // construction shows.
    auto* b = new CBitmapButtonEx(&parent);
    b->setGeometry(0, 0, 20, 10);
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    // Without a bitmap the button draws nothing: the parent shows.
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(1, 2, 3));
    parent.setPalette(pal);
    EXPECT_EQ(QColor(parent.grab().toImage().pixel(5, 5)), QColor(1, 2, 3));

    // A 40-wide bitmap for a 20-wide button: the left half (10,20,30) is the normal look and the
    // right half (200,100,50) is the hover look, so pixel (10,5) shows which half is drawn.
    QPixmap bitmap(40, 10);
    bitmap.fill(QColor(10, 20, 30));
    {
        QPainter p(&bitmap);
        p.fillRect(20, 0, 20, 10, QColor(200, 100, 50));
    }
    b->SetBitmap(bitmap);
    auto colour = [&] { return QColor(b->grab().toImage().pixel(10, 5)); };
    EXPECT_EQ(colour(), QColor(10, 20, 30));
    // Sending the enter and leave events directly sets the hover state without moving a real
    // mouse.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(b, &enter);
    EXPECT_TRUE(b->IsHovered());
    EXPECT_EQ(colour(), QColor(200, 100, 50));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    EXPECT_EQ(colour(), QColor(10, 20, 30));
}

TEST(ProgressBar, RestAndDoneParts) {
    // Wide enough that the text in the middle stays clear of the edges checked.
    CProgressStatic bar;
    bar.resize(1000, 15);
    const QColor rest(220, 220, 220), done(30, 150, 30);
    // Without bitmaps nothing is drawn.
    bar.setAutoFillBackground(true);
    QPalette pal = bar.palette();
    pal.setColor(QPalette::Window, QColor(1, 2, 3));
    bar.setPalette(pal);
    // A position set before any bitmaps exist still draws nothing.
    bar.SetPos(50);
    EXPECT_EQ(QColor(bar.grab().toImage().pixel(10, 1)), QColor(1, 2, 3));

    bar.SetBitmaps(Solid(1000, 15, rest), Solid(1000, 15, done));
    struct Case {
        int pos;
        const char* text;
        int lastDone;  // -1: none
    } cases[] = {{0, "%0", -1}, {45, "%45", 449}, {100, "%100", 999}};
    for (auto& c : cases) {
        bar.SetPos(c.pos);
        EXPECT_EQ(bar.Text(), QString::fromUtf8(c.text));
        QImage img = bar.grab().toImage();
        // Row 1 and 13 lie outside the text.
        for (int y : {1, 13}) {
            if (c.lastDone >= 0) {
                EXPECT_EQ(QColor(img.pixel(0, y)), done) << c.pos;
                EXPECT_EQ(QColor(img.pixel(c.lastDone, y)), done) << c.pos;
            }
            // At 100 there is no rest part, so these checks are skipped; at 0 the done checks
            // above are skipped.
            if (c.lastDone < 999) {
                EXPECT_EQ(QColor(img.pixel(c.lastDone + 1, y)), rest) << c.pos;
                EXPECT_EQ(QColor(img.pixel(999, y)), rest) << c.pos;
            }
        }
        // The text is drawn in the middle.
        bool text = false;
        for (int x = 470; x < 530 && !text; ++x) {
            for (int y = 0; y < 15 && !text; ++y) {
                QColor px(img.pixel(x, y));
                // A text pixel is any pixel that matches neither part's colour, found by searching
                // columns 470 to 529 around the middle.
                text = px != rest && px != done;
            }
        }
        EXPECT_TRUE(text) << c.pos;
    }
    bar.SetPos(250);
    // A position above 100 is clamped to 100.
    EXPECT_EQ(bar.GetPos(), 100);
}

}  // namespace
