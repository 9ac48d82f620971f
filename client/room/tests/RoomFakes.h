/*
 * Test doubles for what the room view calls, which record each call as a text line in a shared
 * Journal so tests can assert on which calls arrived and in what order. FakeEngine answers with
 * fixed values, and its public fields steer them: with audio false, the start, channel exchange,
 * volume and monitor queries return nothing. FakeDownloads and FakeRequestWindow log their own
 * destruction, so a test can see when the view releases them. Every fake holds the Journal by
 * reference, so the Journal must outlive them. FakeRequestWindow keeps the picked callback,
 * session and window state in public fields for the test to read or invoke.
 */
#pragma once
// Test doubles of what the room view reaches: engines, download manager, song window.
#include <string>
#include <vector>

#include "client/room/FlashView.h"

namespace roomtest {

struct Journal {
    std::vector<std::string> lines;
    void Add(std::string s) { lines.push_back(std::move(s)); }
    // Matches a whole line exactly, not a prefix. An empty journal gives false.
    bool Has(const std::string& s) const {
        for (auto& l : lines) {
            if (l == s) return true;
        }
        return false;
    }
};

class FakeEngine : public IRoomEngine {
public:
    explicit FakeEngine(Journal& j) : j_(j) {}
    // False simulates a missing audio engine for the start and for every query that depends on
    // audio.
    bool audio = true;
    int exchangeResult = 0;
    int joinCode = 1;
    // Runs after the open is journaled, so a test can make re-entrant calls from inside
    // MicrophoneOpen.
    std::function<void()> onMicOpen;

    std::optional<std::pair<int, int>> OnKaraokeRoomIn(const RoomParams&) override {
        j_.Add("RoomIn");
        if (!audio) return std::nullopt;
        // Fixed feed and RTMP ports, as a successful start would report them.
        return std::make_pair(19999, 1935);
    }
    void OnKaraokeRoomOut() override { j_.Add("RoomOut"); }
    bool AudioLoaded() const override { return audio; }
    void MicrophoneOpen(int i) override {
        j_.Add("MicOpen " + std::to_string(i));
        if (onMicOpen) onMicOpen();
    }
    void MicrophoneClose() override { j_.Add("MicClose"); }
    void OpenP2PUser(const std::string& u, int i) override { j_.Add("UserOpen " + u + " " + std::to_string(i)); }
    void CloseP2PUser(const std::string& u) override { j_.Add("UserClose " + u); }
    void ToggleUserMute(const std::string& u) override { j_.Add("UserMute " + u); }
    void StopMusic() override { j_.Add("StopMusic"); }
    std::string PrepareMusic(const std::string& a) override {
        j_.Add("Prepare " + a);
        return "<string>prepared</string>";
    }
    void PlayMusic() override { j_.Add("Play"); }
    // The call is journaled even when audio is off; only the result depends on it.
    std::optional<int> ExchangeMusicChannel() override {
        j_.Add("Exchange");
        if (!audio) return std::nullopt;
        return exchangeResult;
    }
    // SetVolumes(80, 70, 60, 3, true) journals "SetVolumes 80 70 60 3 mute".
    void SetVolumes(int a, int b, int c, int d, bool m) override {
        j_.Add("SetVolumes " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
               std::to_string(d) + (m ? " mute" : " sound"));
    }
    std::optional<RoomVolumes> GetVolumes() override {
        if (!audio) return std::nullopt;
        // Fixed values, so the view's reply built from them can be compared exactly.
        return RoomVolumes{80, 70, 60, 3, 2, true};
    }
    int OpenMv() override {
        j_.Add("MvOpen");
        return 0;
    }
    int CloseMv() override {
        j_.Add("MvClose");
        return 0;
    }
    void SetMonitor(bool on) override { j_.Add(on ? "MonitorOn" : "MonitorOff"); }
    std::optional<bool> GetMonitor() override { return audio ? std::optional<bool>(true) : std::nullopt; }
    // JoinDuet(true, "k") journals "Join master k" and returns joinCode, so tests can choose the
    // result code.
    int JoinDuet(bool master, const std::string& key) override {
        j_.Add(std::string("Join ") + (master ? "master " : "partner ") + key);
        return joinCode;
    }
    void BeginDuetPlay(const std::string& role, const std::string& text) override {
        j_.Add("DuetBegin " + role + " " + text);
    }
    void ReleaseDuetSlot() override { j_.Add("DuetEnd"); }
    // Returns the member below, so changes the view makes through it stay visible to the test.
    RoomDownloads& Downloads() override { return downloads; }
    RoomDownloads downloads;

private:
    Journal& j_;
};

// Every download, delete and stop reports success, and IsDownloaded is always false. The music
// list is a fixed one-entry list.
class FakeDownloads : public IDownLoadFileManager {
public:
    explicit FakeDownloads(Journal& j) : j_(j) {}
    ~FakeDownloads() override { j_.Add("DownloadsGone"); }
    void SetHttpHeader(const std::string& h) override { j_.Add("Header " + h); }
    void Start() override { j_.Add("Start"); }
    std::string GetLocalMusicList() override { return "<list><music id=\"1\"/></list>"; }
    bool DownloadMusicFile(const std::string& x) override {
        j_.Add("Download " + x);
        return true;
    }
    bool DeleteMusicFile(const std::string& x) override {
        j_.Add("Delete " + x);
        return true;
    }
    bool StopMusicFile(const std::string& x) override {
        j_.Add("Stop " + x);
        return true;
    }
    bool IsDownloaded(const std::string&) override { return false; }
    // Only whether a target was passed is recorded, not which one.
    void SetNotifyWindow(tav::ui::MessageTarget* w) override { j_.Add(w ? "Notify set" : "Notify null"); }

private:
    Journal& j_;
};

class FakeRequestWindow : public IRequestWindow {
public:
    explicit FakeRequestWindow(Journal& j) : j_(j) {}
    ~FakeRequestWindow() override { j_.Add("RequestGone"); }
    void SetUrls(const std::string& w, const std::string& s) override { j_.Add("Urls " + w + " " + s); }
    void SetPickedCallback(MusicPickedCallback cb) override { picked = cb; }
    bool HasWindow() const override { return created; }
    void CreateSongWindow(QWidget*) override { created = true; }
    // Show only sets visible, while Hide also journals, so tests can see the view hide the window.
    void ShowSongWindow() override { visible = true; }
    void HideSongWindow() override {
        visible = false;
        j_.Add("RequestHidden");
    }
    bool IsVisible() const override { return visible; }
    void Place(const QRect& r) override { placed = r; }
    // Returns the member AppWindow, which lives exactly as long as this fake.
    tav::ui::MessageTarget* NotifyTarget() override { return &target; }
    void SetRoomSession(IRoomEngine* s) override { session = s; }

    MusicPickedCallback picked = nullptr;
    IRoomEngine* session = nullptr;
    bool created = false, visible = false;
    QRect placed;
    tav::ui::AppWindow target;

private:
    Journal& j_;
};

}  // namespace roomtest
