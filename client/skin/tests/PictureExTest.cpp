// The animated picture: GIFs assembled by gifsicle with exact delays, disposals and
// positions; still pictures; broken files.
#include "client/skin/PictureEx.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "client/skin/GifBlocks.h"
#include "platform/ui/tests/UiTestUtil.h"

namespace {

// A one-frame GIF of one colour, the input gifsicle assembles animations from. The image
// data restarts the code table every two pixels, so the codes stay 3 bits wide.
QByteArray SolidGif(int w, int h, QColor c) {
    // Header, then the logical screen size, both little-endian 16-bit.
    QByteArray out("GIF89a");
    auto u16 = [&out](int v) {
        out.append(char(v & 0xFF));
        out.append(char((v >> 8) & 0xFF));
    };
    u16(w);
    u16(h);
    out.append(char(0x80));  // global table of two colours
    // Background colour index 0 and no pixel aspect ratio.
    out.append(char(0));
    out.append(char(0));
    out.append(char(c.red())).append(char(c.green())).append(char(c.blue()));
    // The second table entry is black and is never used, since every pixel is index 0.
    out.append(3, char(0));
    // The image descriptor places the image at 0,0 over the whole screen; the zero flags byte
    // means no local table and no interlace.
    out.append(char(0x2C));
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    out.append(char(0));
    out.append(char(2));  // minimum code size
    QByteArray codes;
    uint32_t bits = 0;
    int nbits = 0;
    // Codes are packed least significant bit first, and whole bytes are flushed as they fill. For
    // 4x4 there are 8 clears, 16 pixel codes and 1 end code, 25 codes of 3 bits (75 bits): 9 full
    // bytes plus one partial byte.
    auto putCode = [&](int code) {
        bits |= uint32_t(code) << nbits;
        nbits += 3;
        while (nbits >= 8) {
            codes.append(char(bits & 0xFF));
            bits >>= 8;
            nbits -= 8;
        }
    };
    for (int i = 0; i < w * h; ++i) {
        if (i % 2 == 0) putCode(4);  // clear
        putCode(0);
    }
    putCode(5);  // end
    if (nbits) codes.append(char(bits & 0xFF));
    // Data sub-blocks hold at most 255 bytes each, each preceded by its length; the zero byte
    // after them ends the image data and 0x3B ends the file.
    for (int i = 0; i < codes.size(); i += 255) {
        QByteArray chunk = codes.mid(i, 255);
        out.append(char(chunk.size()));
        out.append(chunk);
    }
    out.append(char(0));
    out.append(char(0x3B));
    return out;
}

class PictureExTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so templ must be a writable array; each test gets
        // its own folder, removed in TearDown.
        char templ[] = "/tmp/tavgifXXXXXX";
        dir = mkdtemp(templ);
        // Distinct Base and Button colours show which one the picture uses for a fill: the checks
        // below find Base on the first fill and Button for cleared areas.
        QPalette pal = pic.palette();
        pal.setColor(QPalette::Base, kBase);
        pal.setColor(QPalette::Button, kButton);
        pic.setPalette(pal);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Solid(const char* name, int w, int h, QColor c) {
        std::string path = dir + "/" + name + ".gif";
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(SolidGif(w, h, c));
        return path;
    }
    // gifsicle with these arguments; the result's path.
    std::string Gifsicle(const QStringList& args) {
        // A running counter gives each gifsicle result its own file within the test's folder.
        std::string out = dir + "/out" + std::to_string(++runs) + ".gif";
        QProcess p;
        p.start(GIFSICLE, QStringList(args) << "-o" << QString::fromStdString(out));
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return out;
    }
    QColor At(int x, int y) const { return QColor(pic.Surface().pixel(x, y)); }
    static QString Q(const std::string& s) { return QString::fromStdString(s); }

    const QColor kBase{0, 0, 80}, kButton{80, 80, 0};
    std::string dir;
    int runs = 0;
    CPictureEx pic;
};

TEST_F(PictureExTest, WaitsComeFromTheFrameDelays) {
    std::string a = Solid("a", 4, 4, Qt::red);
    struct Case {
        const char* delay;
        int frameDelay, wait;
    } cases[] = {{"2", 2, 100}, {"50", 50, 500}, {"5", 5, 50}, {"4", 4, 100},
                 // Delay 0 and nothing else to say: gifsicle writes no control extension.
                 {"0", -1, 100}};
    QStringList args;
    for (auto& c : cases) args << "--delay" << c.delay << Q(a);
    ASSERT_TRUE(pic.Load(Gifsicle(args)));
    ASSERT_EQ(pic.Frames().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(pic.Frames()[i].delay, cases[i].frameDelay) << i;
    // For an animation Draw returns false and starts playback instead of drawing a still.
    EXPECT_FALSE(pic.Draw());
    EXPECT_TRUE(pic.IsPlaying());
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pic.CurrentFrame(), static_cast<int>(i));
        EXPECT_EQ(pic.CurrentWait(), cases[i].wait) << i;
        pic.Advance();
    }
    // Advancing past the last frame wraps back to frame 0.
    EXPECT_EQ(pic.CurrentFrame(), 0);
    pic.Stop();
}

TEST_F(PictureExTest, ComposesDisposalsAndTheWrap) {
    std::string red = Solid("red", 4, 4, Qt::red), green = Solid("green", 4, 4, Qt::green),
                blue = Solid("blue", 2, 2, Qt::blue), white = Solid("white", 2, 2, Qt::white);
    std::string gif = Gifsicle({"--logical-screen", "8x8", "--delay", "10", "--disposal", "1", "--position", "0,0",
                                Q(red), "--disposal", "2", "--position", "2,2", Q(green), "--disposal", "3",
                                "--position", "0,0", Q(blue), "--disposal", "1", "--position", "6,6", Q(white)});
    ASSERT_TRUE(pic.Load(gif));
    ASSERT_EQ(pic.Frames().size(), 4u);
    EXPECT_EQ(pic.PictureSize(), QSize(8, 8));
    EXPECT_EQ(pic.size(), QSize(8, 8));
    struct Expect {
        int x, y;
        QColor c;
    };
    auto check = [&](const char* step, std::initializer_list<Expect> points) {
        for (auto& p : points) EXPECT_EQ(At(p.x, p.y), p.c) << step << " at " << p.x << "," << p.y;
    };
    EXPECT_EQ(pic.Frames()[1].disposal, 2);
    EXPECT_EQ(pic.Frames()[2].disposal, 3);
    EXPECT_EQ(pic.Frames()[3].left, 6);

    pic.Draw();
    // The first frame is drawn over a canvas filled with the Base colour, so everything outside
    // red's 4x4 square at 0,0 is kBase.
    check("first frame on the first fill", {{0, 0, Qt::red}, {3, 3, Qt::red}, {7, 7, kBase}, {5, 5, kBase}});
    pic.Advance();
    // Red used disposal 1, so it stays, and green covers 2,2 to 5,5 on top of it.
    check("second frame", {{0, 0, Qt::red}, {3, 3, Qt::green}, {5, 5, Qt::green}, {7, 7, kBase}});
    pic.Advance();
    // Green used disposal 2, so its square 2,2 to 5,5 is cleared to kButton before blue is drawn
    // at 0,0; red outside both squares, such as 3,0, stays.
    check("after disposal 2", {{0, 0, Qt::blue}, {1, 1, Qt::blue}, {2, 2, kButton}, {5, 5, kButton}, {3, 0, Qt::red}});
    pic.Advance();
    // Blue used disposal 3, so the canvas from before blue comes back: red at 0,0 to 1,1.
    check("after disposal 3", {{0, 0, Qt::red}, {1, 1, Qt::red}, {2, 2, kButton}, {6, 6, Qt::white}});
    pic.Advance();
    // On the wrap the whole canvas is refilled with Button, not Base (7,7 was kBase before), and
    // frame 0 is drawn again.
    check("after the wrap", {{0, 0, Qt::red}, {6, 6, kButton}, {7, 7, kButton}, {5, 5, kButton}});
    EXPECT_EQ(pic.CurrentFrame(), 0);
}

TEST_F(PictureExTest, TimerPlaysAndStopEndsAtOnce) {
    std::string a = Solid("a", 4, 4, Qt::red), b = Solid("b", 4, 4, Qt::green);
    ASSERT_TRUE(pic.Load(Gifsicle({"--delay", "5", Q(a), Q(b)})));
    EXPECT_FALSE(pic.Draw());
    // A second Draw while playing changes nothing and still returns false.
    EXPECT_FALSE(pic.Draw());  // already playing: nothing happens
    EXPECT_EQ(pic.CurrentFrame(), 0);
    // With a delay of 5 the timer moves to frame 1 after about 50 ms; the 60 s limit only bounds a
    // stalled event loop.
    ASSERT_TRUE(tav::ui::test::PumpUntil([&] { return pic.CurrentFrame() == 1; }, 60000));
    pic.Stop();
    EXPECT_FALSE(pic.IsPlaying());
    int frame = pic.CurrentFrame();
    // Pumping events after Stop shows that no pending timer tick advances the frame.
    tav::ui::test::Pump(200);
    EXPECT_EQ(pic.CurrentFrame(), frame);
    // Destroying a playing control is safe.
    auto* other = new CPictureEx;
    ASSERT_TRUE(other->Load(Gifsicle({"--delay", "5", Q(a), Q(b)})));
    other->Draw();
    delete other;
    // Events are pumped after the delete so that any timer left from the deleted control would run
    // now.
    tav::ui::test::Pump(100);
}

TEST_F(PictureExTest, StillPictures) {
    QImage image(12, 7, QImage::Format_RGB32);
    image.fill(QColor(0, 128, 255));
    std::string jpeg = dir + "/p.jpg", bmp = dir + "/p.bmp", bmpNamedJpeg = dir + "/bmp.jpg";
    // JPEG at quality 100 can still change colours slightly, which is why the checks below allow 3
    // per channel.
    ASSERT_TRUE(image.save(Q(jpeg), "JPEG", 100));
    ASSERT_TRUE(image.save(Q(bmp), "BMP"));
    ASSERT_TRUE(image.save(Q(bmpNamedJpeg), "BMP"));  // read by content, not by name
    std::string single = Gifsicle({"--logical-screen", "12x7", Q(Solid("s", 12, 7, QColor(0, 128, 255)))});
    for (const std::string& path : {jpeg, bmp, bmpNamedJpeg, single}) {
        ASSERT_TRUE(pic.Load(path)) << path;
        // Stills, including a one-frame GIF, have no frame list, draw at once (Draw returns true)
        // and never play.
        EXPECT_TRUE(pic.Frames().empty()) << path;
        EXPECT_EQ(pic.size(), QSize(12, 7)) << path;
        EXPECT_TRUE(pic.Draw()) << path;
        EXPECT_FALSE(pic.IsPlaying()) << path;
        QColor c = At(6, 3);
        EXPECT_NEAR(c.red(), 0, 3) << path;
        EXPECT_NEAR(c.green(), 128, 3) << path;
        EXPECT_NEAR(c.blue(), 255, 3) << path;
    }
    EXPECT_FALSE(pic.Load(dir + "/missing.gif"));
    // After a failed load Draw returns false, even though an earlier load succeeded.
    EXPECT_FALSE(pic.Draw());
}

TEST_F(PictureExTest, BrokenFilesFailCleanly) {
    QFile f(Q(Gifsicle({"--delay", "5", Q(Solid("a", 4, 4, Qt::red)), Q(Solid("b", 4, 4, Qt::green))})));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray good = f.readAll();
    ASSERT_TRUE(pic.Load(good));

    QByteArray huge = good;
    // Bytes 6 to 9 are the logical screen width and height; 0xFFFF for each gives the 65535x65535
    // case.
    huge[6] = huge[7] = huge[8] = huge[9] = char(0xFF);
    QByteArray zero = good;
    zero[6] = zero[7] = zero[8] = zero[9] = 0;
    // A 4x4 screen with flags 0, so no global table follows and blocks start at byte 13.
    QByteArray header("GIF89a\x04\x00\x04\x00\x00\x00\x00", 13);
    QByteArray endless = header + QByteArray("\x21\xFF\x0B" "NETSCAPE2.0", 14);
    // The application extension's sub-blocks are each 255 long and have no zero terminator, so a
    // reader has to stop at the end of the data.
    for (int i = 0; i < 50; ++i) endless += QByteArray(1, char(0xFF)) + QByteArray(255, 'x');
    struct Case {
        const char* what;
        QByteArray data;
    } cases[] = {
        {"empty", QByteArray()},
        {"only the signature", QByteArray("GIF")},
        {"truncated header", QByteArray("GIF89a\x04\x00\x04\x00", 10)},
        {"table past the end", QByteArray("GIF89a\x04\x00\x04\x00\x87\x00\x00", 13) + QByteArray(30, 'x')},
        {"endless sub-blocks", endless},
        {"block past the end", header + QByteArray("\x2C\x00\x00\x00\x00\x04\x00\x04\x00\x00\x02\x05", 12)},
        {"no frame", header + QByteArray("\x3B", 1)},
        {"unknown block", header + QByteArray("\x99\x3B", 2)},
        {"65535x65535 screen", huge},
        {"zero screen", zero},
        {"not a picture", QByteArray("hello, world")},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(pic.Load(c.data)) << c.what;
        EXPECT_FALSE(pic.Draw()) << c.what;
    }
    // Every prefix of a good file loads or fails, never reads past its end.
    for (qsizetype n = 0; n < good.size(); ++n) pic.Load(good.left(n));
}

TEST(GifBlocks, BlocksAndGraphics) {
    // A control extension, then a comment and an application extension before the image.
    QByteArray gif("GIF89a\x02\x00\x02\x00\x80\x00\x00", 13);
    gif += QByteArray(6, '\0');                                      // global table, two colours
    gif += QByteArray("\x21\xF9\x04\x0C\x32\x00\x00\x00", 8);        // disposal 3, delay 50
    gif += QByteArray("\x21\xFE\x02hi\x00", 6);                      // comment
    gif += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    gif += QByteArray("\x2C\x01\x00\x00\x00\x01\x00\x02\x00\x80", 10) + QByteArray(6, '\0');  // local table
    gif += QByteArray("\x02\x02\x4C\x01\x00", 5);                    // image data
    gif += QByteArray("\x3B", 1);
    const auto* d = reinterpret_cast<const uint8_t*>(gif.constData());
    const size_t n = static_cast<size_t>(gif.size());
    gifblocks::Layout layout;
    ASSERT_TRUE(gifblocks::ReadHeader(d, n, layout));
    // headerEnd is 13 header bytes plus the 6-byte global table of two colours.
    EXPECT_EQ(layout.headerEnd, 19u);
    // Each block starts where the previous one ends: 19+8=27, 27+6=33, 33+19=52. The image block
    // counts its descriptor, local table, code size byte and one data sub-block with its zero
    // terminator.
    EXPECT_EQ(gifblocks::BlockLength(d, n, 19), 8u);
    EXPECT_EQ(gifblocks::BlockLength(d, n, 27), 6u);
    EXPECT_EQ(gifblocks::BlockLength(d, n, 33), 19u);
    EXPECT_EQ(gifblocks::BlockLength(d, n, 52), 10u + 6u + 1u + 4u);
    // Only one graphic comes back: it starts at its control extension (19), takes in the comment
    // and application extension, and ends just before the 0x3B trailer, at n - 1.
    auto graphics = gifblocks::Graphics(d, n, layout);
    ASSERT_EQ(graphics.size(), 1u);
    EXPECT_EQ(graphics[0].begin, 19u);
    EXPECT_EQ(graphics[0].end, n - 1);
    EXPECT_EQ(graphics[0].delay, 50);
    EXPECT_EQ(graphics[0].disposal, 3);
    EXPECT_EQ(graphics[0].left, 1);
    EXPECT_EQ(graphics[0].width, 1);
    EXPECT_EQ(graphics[0].height, 2);
}

}  // namespace
