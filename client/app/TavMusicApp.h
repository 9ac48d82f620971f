#pragma once
// The client program's application object: start-up (single instance, crash reports,
// registry, log, room link, authentication, keep-alive, main frame) and exit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/ui/MainFrame.h"
#include "client/base/RoomLinkInfo.h"
#include "client/base/VelaBaseRegistry.h"
#include "client/base/VelaTavBaseLog.h"
#include "platform/Event.h"
#include "platform/Instance.h"

namespace tav {
class HttpCancel;
}

class CTavMusicApp {
public:
    static constexpr const char* kInstanceName = "TavMusicOne";
    static constexpr int kKeepAliveMs = 200000;

    CTavMusicApp();
    ~CTavMusicApp();
    CTavMusicApp(const CTavMusicApp&) = delete;
    CTavMusicApp& operator=(const CTavMusicApp&) = delete;

    // The whole life of the program inside a QApplication: start-up, the event loop
    // while it succeeded, exit. Returns the exit code.
    int Run(int argc, char** argv);
    // False ends the program (ExitInstance still runs).
    bool InitInstance(int argc, char** argv);
    int ExitInstance();

    // Fills the room link from a link's parameter text; only Function=NewWin counts.
    void ParseRoomLink(const std::string& text);

    // The login keep-alive: every intervalMs the key is renewed with the service.
    // Stopping cancels a call in progress and waits for the thread.
    void StartKeepAlive(int intervalMs = kKeepAliveMs);
    void StopKeepAlive();
    bool KeepAliveRunning() const { return m_keepAlive.joinable(); }

    // The program's arguments joined into one command-line text; an argument with
    // blanks (or an empty one) is put in double quotes.
    static std::string JoinCommandLine(int argc, char** argv);
    // When the text is a room link ("q507://...", possibly in double quotes) it is
    // replaced by the link's parameter text and true returned.
    static bool TakeRoomLink(std::string* text);
    // The user id part of an authentication key: the text before its first "-".
    static std::string UserIdOfKey(const std::string& key);
    // The room link's user once the key is known. keyFromDialog: the link's own key
    // was not accepted and the user logged in again.
    void ApplyRoomIdentity(bool keyFromDialog);

    // The Flash Player's settings file for local content, under the user's
    // application-data folder.
    static std::string FlashSettingsPath();
    // Copies "settings.sol" of the current folder over it; false (and a log line) on failure.
    bool CopyFlashSettings();

    int32_t m_nGuestUserId = 0;
    CVelaTavBaseLog m_log;
    CVelaBaseRegistry m_registry;
    // The authentication key, the room link and the probe result, as the frame reads them.
    CMainFrame::AppData m_data;
    int32_t m_nRoomId = 0;
    bool m_bDebugConsole = false;
    // What was done before the log existed, logged once it opens.
    std::string m_strStartNote;

    CMainFrame* MainFrame() const { return m_pFrame.get(); }

private:
    bool Authenticate();
    // Keep-alive, room factories and the main frame, shown; false when the frame fails.
    bool ShowMainFrame();
    void KeepAliveThread(const std::string& key, int intervalMs);
    bool InstallCrashReport(bool restart);

    tav::InstanceLock m_instance;
    tav::AutoResetEvent m_stopKeepAlive;
    std::atomic<bool> m_bStopping{false};
    std::shared_ptr<tav::HttpCancel> m_keepAliveCancel;
    std::thread m_keepAlive;
    std::unique_ptr<CMainFrame> m_pFrame;
    std::optional<bool> m_frameShown;  // set once the frame was tried
};

// The program's folder (the installation folder), without a trailing "/".
std::string GetAppFolder();
// The user's application-data folder ($XDG_CONFIG_HOME, else ~/.config), or empty.
std::string GetAppDataFolder();
