// Plain stand-ins of the frame's parts: a caption bar drawn without skin images, a hall
// and a notice line without web pages, and dialogs that say they are not there yet.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include <pugixml.hpp>

#include "client/FrameParts.h"
#include "client/MainFrame.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/FlashXml.h"

namespace {

// Caption bar painted as a gradient, with a title, checkable section buttons, a search box, an
// options button and window buttons; each click becomes an app message to the frame or a window
// action.
class PlainCaptionBar : public QWidget, public ICaptionBar {
public:
    PlainCaptionBar(CMainFrame& frame, int height) : QWidget(&frame), frame_(frame), height_(height) {
        setObjectName("CaptionBar");
        // One style sheet on the bar styles every child button and the search box. The checked
        // look marks the current section.
        setStyleSheet(
            "QPushButton { color: white; background: transparent; border: none; padding: 4px 8px; }"
            "QPushButton:hover { background: rgba(255,255,255,40); }"
            "QPushButton:checked { background: rgba(255,255,255,70); border-radius: 3px; }"
            "QLineEdit { border: none; border-radius: 3px; padding: 2px 4px; }");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 6, 8, 6);
        row->setSpacing(2);
        auto* title = new QLabel(QString::fromUtf8(CMainFrame::kTitle), this);
        title->setStyleSheet("color: white; font-size: 18px; font-weight: bold;");
        // Keeps the title from being squeezed narrower than its text when the window shrinks.
        title->setMinimumWidth(title->sizeHint().width());
        row->addWidget(title);
        row->addSpacing(16);
        // Each id is sent with WM_COMMAND on click, and SetMode compares against it.
        static const struct {
            int id;
            const char* text;
        } sections[] = {{1200, "大厅"}, {1201, "创建房间"}, {1202, "歌手"}, {1203, "房间"},
                        {1204, "购买道具"}, {1205, "充值"}, {1206, "客服"}};
        for (const auto& s : sections) {
            auto* b = AddButton(row, s.id, s.text);
            b->setCheckable(true);
            // Only section buttons are recorded, so SetMode never touches the options or window
            // buttons.
            buttons_.push_back({s.id, b});
        }
        // The stretch takes the spare width, pushing the search box and everything after it to the
        // right edge.
        row->addStretch(1);
        search_ = new QLineEdit(this);
        search_->setObjectName(QString::number(kSearchBoxId));
        search_->setPlaceholderText(QStringLiteral("搜索歌曲、歌手、房间"));
        search_->setFixedWidth(150);
        row->addWidget(search_);
        auto* go = new QPushButton(QStringLiteral("搜索"), this);
        // The search button and Return in the box send the same message; the text stays in the box
        // for SearchText.
        QObject::connect(go, &QPushButton::clicked,
                         [this] { tav::ui::SendAppMessage(&frame_, tav::ui::WM_HEAD_SEARCH); });
        QObject::connect(search_, &QLineEdit::returnPressed,
                         [this] { tav::ui::SendAppMessage(&frame_, tav::ui::WM_HEAD_SEARCH); });
        row->addWidget(go);
        AddButton(row, kCommandOptions, "设置");
        auto* min = new QPushButton(QStringLiteral("—"), this);
        auto* max = new QPushButton(QStringLiteral("□"), this);
        auto* close = new QPushButton(QStringLiteral("✕"), this);
        for (auto* b : {min, max, close}) {
            b->setFixedSize(28, 24);
            row->addWidget(b);
        }
        QObject::connect(min, &QPushButton::clicked, [this] { frame_.showMinimized(); });
        QObject::connect(max, &QPushButton::clicked, [this] { tav::ui::ToggleMaximized(&frame_); });
        QObject::connect(close, &QPushButton::clicked, [this] { frame_.close(); });
        tav::ui::InstallCaptionMover(this);
    }

    QWidget* Widget() override { return this; }
    int Height() const override { return height_; }
    int Mode() const override { return mode_; }
    void SetMode(int mode) override {
        mode_ = mode;
        // Checks the button whose id equals mode and unchecks the rest; a mode that matches no
        // section, such as the initial 0, leaves none checked.
        for (auto& [id, b] : buttons_) b->setChecked(id == mode);
    }
    void Repaint() override { update(); }
    std::string SearchText() const override { return search_->text().toStdString(); }

protected:
    // Fills the whole bar with a vertical gradient, lighter at the top, recomputed for the current
    // height on each paint.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(120, 40, 160));
        g.setColorAt(1, QColor(60, 20, 100));
        p.fillRect(rect(), g);
    }

private:
    // The button is a child of the bar, so Qt deletes it with the bar; its object name is the id
    // in decimal, and a click sends WM_COMMAND carrying the id.
    QPushButton* AddButton(QHBoxLayout* row, int id, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::number(id));
        QObject::connect(b, &QPushButton::clicked, [this, id] {
            tav::ui::SendAppMessage(&frame_, tav::ui::WM_COMMAND, static_cast<uint64_t>(id));
        });
        row->addWidget(b);
        return b;
    }

    CMainFrame& frame_;
    int height_;
    int mode_ = 0;
    QLineEdit* search_;
    std::vector<std::pair<int, QPushButton*>> buttons_;
};

// Hall shown as centered text: each script call or navigation only displays the name and argument
// it was given.
class PlainHallView : public QLabel, public IHallView {
public:
    explicit PlainHallView(QWidget* parent) : QLabel(parent) {
        setObjectName("HallView");
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        // Without auto-fill a label paints no background, so the Window color set below would not
        // show.
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(250, 248, 252));
        setPalette(pal);
        Show(QStringLiteral("大厅\n（网页视图尚未接入）"));
    }
    QWidget* Widget() override { return this; }
    RoomLinkInfo& LinkInfo() override { return link_; }
    void CallScriptFunction(const std::string& function, const std::string& argument) override {
        Show(QStringLiteral("大厅\n%1(%2)").arg(QString::fromStdString(function), QString::fromStdString(argument)));
    }
    void Navigate(const std::string& url) override {
        Show(QStringLiteral("大厅\n%1").arg(QString::fromStdString(url)));
    }

private:
    void Show(const QString& text) { setText(text); }
    RoomLinkInfo link_;
};

// Notice line as a sunken, indented label; each notice replaces the one before.
class PlainNoticeView : public QLabel, public INoticeView {
public:
    explicit PlainNoticeView(QWidget* parent) : QLabel(parent) {
        setObjectName("NoticeView");
        setIndent(8);
        setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    }
    QWidget* Widget() override { return this; }
    void ReceiveNotice(const std::string& text) override { setText(QString::fromStdString(text)); }
};

}  // namespace

// Reads the bar height from the skin's caption element; any height that is not positive falls back
// to 48.
std::unique_ptr<ICaptionBar> MakePlainCaptionBar(CMainFrame& frame, const pugi::xml_document& skin) {
    int height = tav::ui::DecimalValue(skin.child("skin").child("caption").attribute("height").as_string());
    return std::make_unique<PlainCaptionBar>(frame, height > 0 ? height : 48);
}

std::unique_ptr<IHallView> MakePlainHallView(CMainFrame& frame) { return std::make_unique<PlainHallView>(&frame); }

std::unique_ptr<INoticeView> MakePlainNoticeView(CMainFrame& frame) {
    return std::make_unique<PlainNoticeView>(&frame);
}

void ShowPlainSystemCheck(QWidget* parent) {
    tav::ui::AppMessageBox(parent, "系统检测尚未提供。", "系统检测");
}

void ShowPlainOptions(QWidget* parent) { tav::ui::AppMessageBox(parent, "设置尚未提供。", "设置"); }
