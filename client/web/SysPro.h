#pragma once
// The system hints shown after start-up: on a worker thread it checks the camera, the
// Flash Player, the sound output and the screen; each row's icon and state text turn
// from waiting to checking to passed or failed. A check box suppresses it at later starts.
#include <QPixmap>
#include <QSize>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/AppWindow.h"

class QCheckBox;
class QLabel;
class CBitmapButtonEx;
class CPictureEx;

// States of an item: the lParam of WM_DETECT_RESULT.
enum DetectState { kDetectDone = 1, kDetectFailed = 3, kDetectChecking = 4 };

// The checks of the worker thread; every one may be replaced by a test.
class CSystemDetect {
public:
    struct Checks {
        std::function<bool()> camera = [] { return HasCaptureDriver(); };
        std::function<bool()> flash = [] { return CheckFlashVersion(); };
        std::function<bool()> sound = [] { return CanPlayPcm(); };
        QSize screen;  // read on the user-interface thread before the thread starts
    };

    CSystemDetect(tav::ui::MessageTarget* window, const std::atomic<bool>* cancel) : m_pWindow(window), m_pCancel(cancel) {}
    virtual ~CSystemDetect() = default;

    // Posts WM_DETECT_RESULT (item, state) for items 2, 4, 6 and 7 in turn; stops between
    // items once cancelled.
    void Run(const Checks& checks);

    static bool HasCaptureDriver();
    // HKLM "SOFTWARE\Macromedia\FlashPlayer" "CurrentVersion": the number before the first
    // comma is above 9.
    static bool CheckFlashVersion();
    // The playback device of velaaudio.ini [Device] (current directory) takes stereo 16-bit
    // PCM at 44100 Hz.
    static bool CanPlayPcm();

private:
    bool Report(int item, int state);

    tav::ui::MessageTarget* m_pWindow;
    const std::atomic<bool>* m_pCancel;
};

class CSysPro : public tav::ui::AppDialog {
public:
    enum { IDC_CLOSE = 1, IDC_DONT_SHOW = 1101, IDC_FLASH_LINK = 1123 };

    explicit CSysPro(QWidget* parent = nullptr, CSystemDetect::Checks checks = {});
    ~CSysPro() override;

    void reject() override { OnOK(); }
    intptr_t OnAppMessage(const tav::ui::AppMessage& m) override;
    intptr_t OnDetectResult(int item, int state);
    void OnOK();
    void OnFlashDownload();

    int RecordedState(int item) const { return item >= 1 && item <= 7 ? m_state[item] : 0; }
    CPictureEx* Icon(int item) const { return item >= 1 && item <= 7 ? m_pIcon[item] : nullptr; }
    QLabel* StateText(int item) const { return item >= 1 && item <= 7 ? m_pState[item] : nullptr; }
    bool CheckRunning() const { return m_thread.joinable(); }

    // How the download page is opened (the desktop's opener unless a test replaces it).
    static std::function<void(const std::string& url)>& OpenUrl();
    static constexpr const char* kFlashPage = "https://www.flash.cn/";

    // The frame's start-up check: opens over the frame (once it is on the screen) and returns at once.
    static void Show(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* e) override;
    // Set up at the first show, however it is opened (also once its owner is back).
    void showEvent(QShowEvent* e) override;

private:
    void OnInitDialog();
    void StopCheck();
    void SetColours(QLabel* label, QColor text, QColor back);
    QLabel* Static(int id, const char* text, int x, int y, int w, int h);

    CSystemDetect::Checks m_checks;
    QPixmap m_back;
    CBitmapButtonEx* m_pClose;
    QCheckBox* m_pDontShow;
    CPictureEx* m_pIcon[8] = {};
    QLabel* m_pState[8] = {};
    int m_state[8] = {};
    std::mutex m_lock;
    std::atomic<bool> m_bCancel{false};
    std::thread m_thread;
    bool m_bInited = false;
};
