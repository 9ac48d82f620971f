/*
 * Holds the process-wide factory table, lets a room's download manager be renewed from it, and
 * defines two fallbacks handed out by the Make functions. RoomEngineStandIn answers every call
 * with no action or an empty or failure value, while owning a real RoomDownloads.
 * RequestWindowStandIn builds a small tool window with a label naming the song page and a close
 * button that hides it.
 */
#include "client/room/RoomServices.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/base/VelaTavBaseLog.h"
#include "platform/ui/AppWindow.h"

// A function-local static is built on the first call with thread-safe initialisation, so every
// caller gets the same table and factories installed once are seen everywhere.
RoomFactories& GetRoomFactories() {
    static RoomFactories factories;
    return factories;
}

// With no downloads factory, or one that returns null, the old manager is still destroyed and
// Get() then returns null.
void RoomDownloads::Renew() {
    auto& f = GetRoomFactories();
    Replace(f.downloads ? f.downloads() : nullptr);
}

namespace {

// Nothing is loaded: every call finds no engine and does nothing.
class RoomEngineStandIn : public IRoomEngine {
public:
    // An empty result is the failure the interface defines for a room start.
    std::optional<std::pair<int, int>> OnKaraokeRoomIn(const RoomParams&) override {
        TavLog("[ROOM]room engines are not available in this build");
        return std::nullopt;
    }
    void OnKaraokeRoomOut() override {}
    bool AudioLoaded() const override { return false; }
    void MicrophoneOpen(int) override {}
    void MicrophoneClose() override {}
    void OpenP2PUser(const std::string&, int) override {}
    void CloseP2PUser(const std::string&) override {}
    void ToggleUserMute(const std::string&) override {}
    void StopMusic() override {}
    std::string PrepareMusic(const std::string&) override { return {}; }
    void PlayMusic() override {}
    std::optional<int> ExchangeMusicChannel() override { return std::nullopt; }
    void SetVolumes(int, int, int, int, bool) override {}
    std::optional<RoomVolumes> GetVolumes() override { return std::nullopt; }
    // -1 is the failure value the interface gives for OpenMv and CloseMv.
    int OpenMv() override { return -1; }
    int CloseMv() override { return -1; }
    void SetMonitor(bool) override {}
    std::optional<bool> GetMonitor() override { return std::nullopt; }
    // 8 is the failure code the interface gives for JoinDuet.
    int JoinDuet(bool, const std::string&) override { return 8; }
    void BeginDuetPlay(const std::string&, const std::string&) override {}
    void ReleaseDuetSlot() override {}
    // A real RoomDownloads, so Renew can still build a manager through the factory although no
    // engine is loaded.
    RoomDownloads& Downloads() override { return downloads_; }

private:
    RoomDownloads downloads_;
};

// A plain window that names the song page; the web view takes its place later.
class RequestWindowStandIn : public IRequestWindow {
public:
    // window_ is a QPointer, so a window the owner already destroyed reads as null here and is not
    // deleted twice.
    ~RequestWindowStandIn() override { delete window_; }
    void SetUrls(const std::string& waitPage, const std::string& songPage) override {
        waitPage_ = waitPage;
        songPage_ = songPage;
    }
    void SetPickedCallback(MusicPickedCallback callback) override { picked_ = callback; }
    bool HasWindow() const override { return window_ != nullptr; }
    // The label shows songPage_ as it stands at creation; a later SetUrls does not change it. The
    // close button only hides the window, so ShowSongWindow can show it again.
    void CreateSongWindow(QWidget* owner) override {
        window_ = new tav::ui::AppWindow(owner, Qt::Tool | Qt::FramelessWindowHint);
        window_->resize(800, 245);
        auto* layout = new QVBoxLayout(window_);
        auto* label = new QLabel(QStringLiteral("点歌页面：%1").arg(QString::fromStdString(songPage_)), window_);
        label->setWordWrap(true);
        auto* close = new QPushButton(QStringLiteral("关闭"), window_);
        QObject::connect(close, &QPushButton::clicked, window_, &QWidget::hide);
        layout->addWidget(label);
        layout->addWidget(close, 0, Qt::AlignRight);
    }
    void ShowSongWindow() override {
        if (window_) tav::ui::ShowWithOwner(window_);
    }
    void HideSongWindow() override {
        if (window_) tav::ui::HideWithOwner(window_);
    }
    bool IsVisible() const override {
        // Counts a show still waiting for its frame as visible.
        return window_ && (window_->isVisible() || tav::ui::ShowPending(window_));
    }
    void Place(const QRect& r) override {
        if (!window_) return;
        window_->setGeometry(r);
        tav::ui::ShowWithOwner(window_);
    }
    // Null until CreateSongWindow runs, or after the owner destroys the window.
    tav::ui::MessageTarget* NotifyTarget() override { return window_.data(); }
    void SetRoomSession(IRoomEngine*) override {}

private:
    QPointer<tav::ui::AppWindow> window_;  // the owner's destruction may take it first
    std::string waitPage_, songPage_;
    MusicPickedCallback picked_ = nullptr;
};

}  // namespace

std::unique_ptr<IRoomEngine> MakeRoomEngineStandIn() { return std::make_unique<RoomEngineStandIn>(); }
std::unique_ptr<IRequestWindow> MakeRequestWindowStandIn() { return std::make_unique<RequestWindowStandIn>(); }
