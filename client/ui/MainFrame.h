#pragma once
// The client's only top-level window: caption bar, notice line and hall, and the room
// view in the hall's place while a room is open. It runs room entry and exit in answer
// to the private messages of the hall, the room view, the wait dialog and the caption.
#include <QDialog>
#include <QPointer>

#include <pugixml.hpp>

#include <memory>
#include <string>

#include "client/ui/FrameParts.h"
#include "client/base/RoomLinkInfo.h"
#include "platform/ui/AppWindow.h"

class CFlashView;

class CMainFrame : public tav::ui::AppWindow {
public:
    // The title by which other windows and a second start find the frame.
    static constexpr const char* kTitle = "Ravo在线KTV";
    static constexpr int kNoticeHeight = 25;

    // What the frame reads of the application.
    struct AppData {
        RoomLinkInfo roomLink;   // the room link of the command line
        std::string authKey;     // the logged-in user's authentication key
        std::string pingResult;  // the last network-probe result text
        int32_t pendingRoom = 0; // the command line's room, entered once by the hall
    };

    explicit CMainFrame(AppData* app, FrameParts parts = {});
    ~CMainFrame() override;

    // Loads the skin and creates the caption bar and the views. False when the caption
    // bar cannot be created.
    bool Create();
    // Shows the frame as the skin asks (maximised or normal); the first normal show is on the
    // middle of the screen unless the frame was placed already.
    void ShowFrame();

    intptr_t OnAppMessage(const tav::ui::AppMessage& m) override;

    intptr_t OnPingResultMessage();
    intptr_t OnEnterRoom(uint64_t wParam, int64_t lParam);
    intptr_t OnFlashReady();
    intptr_t OnLeaveRoom();
    intptr_t OnFlashNavigate();
    intptr_t OnCloseFlash();
    intptr_t OnHeadSearch();
    // A command (section buttons 1200..1206, options 1300, ...); false when not handled.
    bool OnCommand(int id);

    CFlashView* RoomView() const { return m_pRoomView; }
    // The entry's or the leave's wait dialog while it waits or is up, and the question before
    // another room; null when none.
    QDialog* WaitDialog() const { return m_pWait; }
    QDialog* Question() const { return m_pQuestion; }
    ICaptionBar* CaptionBar() const { return m_pCaption.get(); }
    IHallView* HallView() const { return m_pHall.get(); }
    INoticeView* NoticeView() const { return m_pNotice.get(); }
    const std::string& RoomTitle() const { return m_strRoomTitle; }
    const std::string& ProgramFolder() const { return m_strProgramFolder; }
    const pugi::xml_document& SkinDocument() const { return m_skin; }
    QSize InitialSize() const { return QSize(m_nWidth, m_nHeight); }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    // A room link the frame was asked to enter.
    struct RoomLink {
        int id = 0;
        int64_t lParam = 0;  // 1: the command line's room
    };
    void LoadSkin();
    void Layout();
    QRect HallRect() const;
    void OnTimer10001();
    void EnterRoom(const RoomLink& link);
    // Asks whether to leave the open room for the link's; the answer comes back later.
    void Ask(const RoomLink& link);
    void OnQuestionAnswered(int result);
    void TakeBackQuestion();
    // Stops the room (entering or open) and lets go of its view; its wait dialog goes too.
    void StopRoom();
    void DestroyRoomView();
    void OpenWaitDialog(const std::string& picture);
    void CloseWaitDialog();
    // Shows the section name of the caption's mode on the notice line, as its button does.
    void ShowSectionNotice();

    AppData* m_pApp;
    FrameParts m_parts;
    CFlashView* m_pRoomView = nullptr;
    std::unique_ptr<ICaptionBar> m_pCaption;
    std::string m_strProgramFolder;
    std::string m_strSkinName = "Default";
    pugi::xml_document m_skin;
    int m_nWidth = 1022, m_nHeight = 739;
    bool m_bStartMax = false;
    std::unique_ptr<IHallView> m_pHall;
    std::unique_ptr<INoticeView> m_pNotice;
    std::string m_strRoomTitle;
    bool m_bFromCommandLine = false;
    int m_nRoomId = 0;         // the link's room id of the room view
    bool m_bEntering = false;  // the room view waits for its movie to get ready
    bool m_bLeaving = false;   // the leave's wait dialog is up: the room is being left
    QPointer<QDialog> m_pWait;
    QPointer<QDialog> m_pQuestion;
    RoomLink m_asked;          // the latest link while the question is open
    QPointer<CFlashView> m_pAskedRoom;
};
