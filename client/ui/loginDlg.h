#pragma once
// The login dialog shown before the main window: account login with remembered users,
// automatic login, guest login, the registration and password pages, and the update
// check that hands a downloaded update over to the updater.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QPoint>

#include "platform/PatchAgent.h"
#include "platform/ui/AppWindow.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class CPasswordStroage;
class CProgressStatic;

namespace tav {
class HttpCancel;
}

// Starts the updater from the installation folder with the client's program name, as
// the hand-over after a download; the caller then exits. False when it cannot start.
bool StartUpdater();

class CloginDlg : public tav::ui::AppDialog {
public:
    // The title by which the updater and the update callbacks find the dialog.
    static constexpr const char* kTitle = "TavMusic";
    // Modal results.
    static constexpr int kOk = 1;
    static constexpr int kCancel = 2;

    // Control ids (object names of the widgets).
    enum {
        IDC_PASSWORD = 1007,
        IDC_USER = 1008,
        IDC_REMEMBER = 1009,
        IDC_AUTO_LOGIN = 1010,
        IDC_MIN = 1003,
        IDC_CLOSE = 1004,
        IDC_LOGIN = 1005,
        IDC_GUEST = 1011,
        IDC_REGISTER = 1012,
        IDC_FORGET = 1013,
        IDC_PROGRESS = 1016,
        IDC_VERSION = 1017,
        IDC_STATUS = 1001,
    };

    explicit CloginDlg(QWidget* parent = nullptr);
    ~CloginDlg() override;

    void SetStatusText(const std::string& text) { m_strStatus = text; }
    // Called after a login, before the dialog closes: what comes next can show itself
    // while the dialog is still on the screen.
    void SetLoggedInHandler(std::function<void(CloginDlg&)> handler) { m_onLoggedIn = std::move(handler); }
    // Starts the dialog (update check, stored users, timer) and runs it modally:
    // kOk after a login, kCancel when closed or when an update is being installed.
    int exec() override;
    // The same start without blocking: the dialog is shown window-modal and its
    // result read once it is hidden.
    void Open();
    void reject() override { done(kCancel); }

    intptr_t OnAppMessage(const tav::ui::AppMessage& m) override;
    intptr_t OnUpdateFinishedMessage(int32_t result);
    intptr_t OnUpdateProgressMessage(uint64_t percent);

    // Read after the dialog ended.
    int32_t m_nGuestUserId = 0;
    std::string m_strAuthKey;

    bool UpdateCheckDone() const { return m_bUpdateDone.load(); }
    std::string StatusLine() const;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void OnInitDialog();
    void UpdateThread();
    void OnUpdateChecked(int32_t count, int32_t result);
    void OnTimer3001();
    void OnLogin();
    void OnLoginAnswer(const std::string& result);
    void OnGuestLogin();
    void OnGuestAnswer(int32_t userId, const std::string& key);
    void OnUserSelected(int index);
    void OnUserEdited();
    void SetStatus(const std::string& text);
    void EndWithLogin();
    // Runs one service exchange off the user-interface thread.
    void RunWorker(std::function<void(tav::HttpCancel*)> work);
    void JoinWorker();

    QComboBox* m_pUser;
    QLineEdit* m_pPassword;
    QCheckBox* m_pRemember;
    QCheckBox* m_pAutoLogin;
    QPushButton* m_pLogin;
    QPushButton* m_pGuest;
    CProgressStatic* m_pProgress;
    QLabel* m_pVersion;
    QLabel* m_pStatus;
    QTimer* m_pTimer;

    std::unique_ptr<CPasswordStroage> m_pStore;
    std::string m_strSettings;
    std::string m_strRegisterPage;
    std::string m_strForgetPage;
    std::string m_strStatus;
    std::string m_strVersion;
    std::string m_strLoginUser, m_strLoginPassword;
    std::atomic<bool> m_bUpdateDone{false};
    bool m_bHandedOver = false;
    std::function<void(CloginDlg&)> m_onLoggedIn;

    tav::PatchAgent m_agent;
    std::thread m_updateThread;
    std::thread m_worker;
    std::shared_ptr<tav::HttpCancel> m_workerCancel;
    std::atomic<bool> m_bWorking{false};
    bool m_bDragging = false;
    QPoint m_dragOffset;
};

// The agent's callbacks: they run on its thread and only post to the dialog.
int32_t OnUpdateFinished(int32_t result);
int32_t OnUpdateProgress(int32_t percent);
