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

    CFlashView* RoomView() const { return m_room.view; }
    // The link the frame's room was entered with, kept from its entry to its end; null without a
    // room.
    const RoomLinkInfo* RoomLink() const { return m_room.view ? &m_room.link.info : nullptr; }
    // Its entry's or leave's wait dialog while it waits or is up, and the question before another
    // room; null when none.
    QDialog* WaitDialog() const { return m_room.wait; }
    QDialog* Question() const { return m_question.dialog; }
    // The link the question is about: the latest that came while it waits; null without one.
    const RoomLinkInfo* AskedLink() const { return m_question.dialog ? &m_question.link.info : nullptr; }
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
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // A room link the frame was asked to enter, as it stood when it came: the command line's, or
    // the hall's latest.
    struct EnteredLink {
        int id = 0;
        bool fromCommandLine = false;
        RoomLinkInfo info;
    };
    // The frame's room, from its entry to its end. Everything it holds came with its own link.
    struct Room {
        enum class Stage { kEntering, kOpen, kLeaving };
        CFlashView* view = nullptr;  // the frame owns it; null: no room
        EnteredLink link;
        Stage stage = Stage::kEntering;
        QPointer<QDialog> wait;  // its entry's or leave's wait dialog while it waits or is up
        bool seen = false;       // that wait dialog has been on the screen
    };
    // The question before another room replaces the frame's, and the link it is about.
    struct OpenQuestion {
        QPointer<QDialog> dialog;
        EnteredLink link;
    };
    void LoadSkin();
    void Layout();
    QRect HallRect() const;
    void OnTimer10001();
    void EnterRoom(EnteredLink link);
    // Asks whether to leave the frame's room for the link's; the answer comes back later.
    void Ask(EnteredLink link);
    // The user has the room's entry before them: its wait dialog has been on the screen and was
    // not sent away (it may be away with the minimised frame).
    bool EntrySeen() const;
    void OnQuestionAnswered(int result);
    void TakeBackQuestion();
    // Stops the room (entering, open or being left) and lets go of its view; its wait dialog goes too.
    void StopRoom();
    void DestroyRoomView();
    void OpenWaitDialog(const std::string& picture);
    void CloseWaitDialog();
    // Shows the section name of the caption's mode on the notice line, as its button does.
    void ShowSectionNotice();

    AppData* m_pApp;
    FrameParts m_parts;
    Room m_room;
    OpenQuestion m_question;
    std::unique_ptr<ICaptionBar> m_pCaption;
    std::string m_strProgramFolder;
    std::string m_strSkinName = "Default";
    pugi::xml_document m_skin;
    int m_nWidth = 1022, m_nHeight = 739;
    bool m_bStartMax = false;
    std::unique_ptr<IHallView> m_pHall;
    std::unique_ptr<INoticeView> m_pNotice;
    std::string m_strRoomTitle;
};
