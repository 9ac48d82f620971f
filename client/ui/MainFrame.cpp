#include "client/ui/MainFrame.h"

#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/ui/WaitDialog.h"
#include "client/skin/Q507CaptionBar.h"
#include "client/room/FlashView.h"
#include "common/TextConv.h"
#include "platform/Process.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

namespace {

// The notice line's text for a section button; any other command has none.
const char* SectionName(int id) {
    switch (id) {
        case 1200: return "大厅";
        case 1201: return "创建房间";
        case 1202: return "歌手";
        case 1204: return "购买道具";
        case 1205: return "充值";
        case 1206: return "客服";
        default: return "";
    }
}

}  // namespace

CMainFrame::CMainFrame(AppData* app, FrameParts parts)
    : m_pApp(app), m_parts(std::move(parts)), m_strProgramFolder(tav::InstallFolder()) {
    if (!m_parts.caption) {
        m_parts.caption = [](CMainFrame& frame, const pugi::xml_document& skin) {
            return CQ507CaptionBar::Make(&frame, &frame, skin);
        };
    }
    if (!m_parts.hall) m_parts.hall = &MakePlainHallView;
    if (!m_parts.notice) m_parts.notice = &MakePlainNoticeView;
    if (!m_parts.query) m_parts.query = [](QWidget* parent) -> QDialog* { return CQueryDialog::Question(parent); };
    if (!m_parts.wait) {
        m_parts.wait = [](QWidget* parent, const std::string& picture) -> QDialog* {
            return CWaitDialog::Make(parent, picture);
        };
    }
    if (!m_parts.tell) m_parts.tell = &CQueryDialog::Tell;
    if (!m_parts.systemCheck) m_parts.systemCheck = &ShowPlainSystemCheck;
    if (!m_parts.options) m_parts.options = &ShowPlainOptions;
}

CMainFrame::~CMainFrame() {
    if (m_room.view) {
        m_room.view->OnKaraokeRoomOut();
        DestroyRoomView();
    }
    m_pNotice.reset();
    m_pHall.reset();
    m_pCaption.reset();
}

void CMainFrame::LoadSkin() {
    std::string folder = m_strProgramFolder + "/Skin/" + m_strSkinName;
    m_skin.reset();
    pugi::xml_document doc;
    if (!doc.load_file((folder + "/Skin.xml").c_str()) || !doc.child("skin")) return;
    m_skin.reset(doc);
    pugi::xml_node root = m_skin.child("skin");
    // The caption bar finds its images through "dir".
    (root.attribute("dir") ? root.attribute("dir") : root.append_attribute("dir")) = folder.c_str();
    pugi::xml_node window = root.child("window");
    int w = DecimalValue(window.attribute("width").as_string());
    int h = DecimalValue(window.attribute("height").as_string());
    if (w > 0) m_nWidth = w;
    if (h > 0) m_nHeight = h;
    m_bStartMax = std::string(window.attribute("max").as_string()) == "true";
}

bool CMainFrame::Create() {
    LoadSkin();
    TavLog("==Pre CreateWindow:%d==%d====\r\n", m_nWidth, m_nHeight);
    MakeFrameless(this);
    resize(m_nWidth, m_nHeight);

    m_pCaption = m_parts.caption(*this, m_skin);
    if (!m_pCaption) return false;
    m_pCaption->SetMode(kModeHall);

    m_pHall = m_parts.hall(*this);
    m_pNotice = m_parts.notice(*this);
    Layout();
    if (m_pHall) m_pHall->Widget()->show();
    if (m_pNotice) m_pNotice->Widget()->show();

    QTimer::singleShot(1000, this, [this] { OnTimer10001(); });
    SetAppTitle(kTitle, true);
    return true;
}

void CMainFrame::ShowFrame() {
    if (m_bStartMax) {
        showMaximized();
        return;
    }
    // The first show places the frame on the middle of the screen, as the login dialog
    // places itself. Left to the window manager, a frame that fits no free area of the
    // screen (the login dialog stays up until the frame shows) lands in a corner. On a screen
    // smaller than the frame, its caption stays on the screen.
    if (!testAttribute(Qt::WA_Moved)) {
        if (QScreen* s = screen()) {
            const QRect area = s->availableGeometry();
            const QPoint centred = area.center() - rect().center();
            move(std::max(centred.x(), area.left()), std::max(centred.y(), area.top()));
        }
    }
    show();
}

QRect CMainFrame::HallRect() const {
    int top = (m_pCaption ? m_pCaption->Height() : 0) + kNoticeHeight;
    return QRect(0, top, width(), std::max(0, height() - top));
}

void CMainFrame::Layout() {
    int captionHeight = m_pCaption ? m_pCaption->Height() : 0;
    if (m_pCaption) m_pCaption->Widget()->setGeometry(0, 0, width(), captionHeight);
    if (m_pNotice) m_pNotice->Widget()->setGeometry(0, captionHeight, width(), kNoticeHeight);
    if (m_pHall) m_pHall->Widget()->setGeometry(HallRect());
    // Only a room that is open: one being entered shows by its wait dialog.
    if (m_pCaption && m_pCaption->Mode() == kModeRoom && m_room.view && m_room.stage == Room::Stage::kOpen) {
        if (m_pHall) m_pHall->Widget()->hide();
        m_room.view->setGeometry(HallRect());
        m_room.view->show();
    }
}

void CMainFrame::resizeEvent(QResizeEvent* e) {
    AppWindow::resizeEvent(e);
    Layout();
}

void CMainFrame::moveEvent(QMoveEvent* e) {
    if (m_room.view) m_room.view->PlaceVodWindow();
    AppWindow::moveEvent(e);
}

void CMainFrame::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) OnHeadSearch();
    AppWindow::keyPressEvent(e);
}

void CMainFrame::OnTimer10001() {
    if (ReadClientSetting("AutoDetect", ClientSettingsPath(m_strProgramFolder)) == "0") m_parts.systemCheck(this);
}

intptr_t CMainFrame::OnAppMessage(const AppMessage& m) {
    switch (m.msg) {
        case WM_PING_RESULT:
            // The probe thread's own copy of the text, stored here on the UI thread.
            if (m_pApp && !m.text.empty()) m_pApp->pingResult = m.text;
            return OnPingResultMessage();
        case WM_ENTER_ROOM: return OnEnterRoom(m.wParam, m.lParam);
        case WM_FLASH_READY: return OnFlashReady();
        // From a leave's wait dialog; one of a leave that was overtaken (another room entered
        // meanwhile) finds a room that is not being left, and leaves it alone.
        case WM_LEAVE_ROOM: return !m_room.view || m_room.stage == Room::Stage::kLeaving ? OnLeaveRoom() : 1;
        case WM_FLASH_NAVIGATE: return OnFlashNavigate();
        case WM_CLOSE_FLASH: return OnCloseFlash();
        case WM_HEAD_SEARCH: return OnHeadSearch();
        case WM_COMMAND: return OnCommand(static_cast<int>(m.wParam & 0xFFFF)) ? 1 : 0;
        default: return AppWindow::OnAppMessage(m);
    }
}

bool CMainFrame::OnCommand(int id) {
    if (id >= 1200 && id <= 1206) {
        if (id == kModeRoom) {
            if (!m_room.view || m_room.stage == Room::Stage::kLeaving) return false;
            // A room being entered is not shown before it is ready: its entry is, again.
            if (m_room.stage == Room::Stage::kEntering) {
                if (!m_room.wait) OpenWaitDialog(std::string());
                return true;
            }
            m_room.view->setGeometry(HallRect());
            m_room.view->show();
            if (m_pHall) m_pHall->Widget()->hide();
            m_pCaption->SetMode(kModeRoom);
            if (m_pNotice) m_pNotice->ReceiveNotice(m_strRoomTitle);
            return true;
        }
        m_pCaption->SetMode(id);
        if (m_room.view) {
            if (IRequestWindow* request = m_room.view->RequestDialog()) request->HideSongWindow();
            m_room.view->hide();
        }
        if (m_pHall) {
            m_pHall->Widget()->show();
            m_pHall->CallScriptFunction("head_link_command", std::to_string(id));
        }
    } else if (id == kCommandOptions) {
        m_parts.options(this);
    }
    if (m_pNotice) m_pNotice->ReceiveNotice(SectionName(id));
    return true;
}

void CMainFrame::ShowSectionNotice() {
    if (m_pNotice && m_pCaption) m_pNotice->ReceiveNotice(SectionName(m_pCaption->Mode()));
}

intptr_t CMainFrame::OnHeadSearch() {
    std::string text = m_pCaption ? m_pCaption->SearchText() : std::string();
    text = std::string(tav::Utf8Prefix(text, 255));
    if (m_pHall) m_pHall->CallScriptFunction("head_search_command", text);
    return 1;
}

intptr_t CMainFrame::OnPingResultMessage() {
    if (m_pHall) m_pHall->CallScriptFunction("qping_result", m_pApp ? m_pApp->pingResult : std::string());
    return 1;
}

void CMainFrame::DestroyRoomView() {
    CFlashView* view = m_room.view;
    CloseWaitDialog();
    m_room = Room{};
    CFlashView::Destroy(view);
}

// The frame waits inside no call: its question and wait dialogs open (over the frame once it is
// on the screen) and the frame goes on; what comes back later finds the frame as it is then.
void CMainFrame::OpenWaitDialog(const std::string& picture) {
    CloseWaitDialog();
    QDialog* wait = m_parts.wait(this, picture);
    if (!wait) return;
    m_room.wait = wait;
    m_room.seen = false;
    wait->installEventFilter(this);
    // Sent away by the user (Esc), an entry goes on out of sight.
    connect(wait, &QDialog::finished, this, [this, wait] {
        if (m_room.wait == wait) m_room.wait = nullptr;
    });
    OpenWithOwner(wait);
}

void CMainFrame::CloseWaitDialog() {
    // Also one still waiting for the frame: it never shows.
    if (QDialog* wait = m_room.wait) {
        m_room.wait = nullptr;
        wait->reject();
    }
}

void CMainFrame::TakeBackQuestion() {
    if (QDialog* question = m_question.dialog) {
        m_question = OpenQuestion{};
        question->disconnect(this);
        question->reject();
    }
}

void CMainFrame::StopRoom() {
    TakeBackQuestion();
    if (!m_room.view) return;
    m_room.view->OnKaraokeRoomOut();
    DestroyRoomView();
    // The old room's title no longer belongs on the notice line.
    ShowSectionNotice();
}

bool CMainFrame::EntrySeen() const { return m_room.stage == Room::Stage::kEntering && m_room.wait && m_room.seen; }

bool CMainFrame::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::Show && watched == m_room.wait) m_room.seen = true;
    return AppWindow::eventFilter(watched, e);
}

intptr_t CMainFrame::OnEnterRoom(uint64_t wParam, int64_t lParam) {
    EnteredLink link{static_cast<int>(wParam), lParam == 1, {}};
    if (link.fromCommandLine) {
        if (m_pApp) link.info = m_pApp->roomLink;
    } else if (m_pHall) {
        link.info = m_pHall->LinkInfo();
        // The hall keeps only its latest link. Another room there was clicked after this message
        // was posted, and its own message follows: the latest link wins.
        if (DecimalValue(link.info.RoomID) != link.id) {
            TavLog("room link [%d] passed over: the hall has moved on to room [%s]", link.id, link.info.RoomID.c_str());
            return 1;
        }
    }
    // A link to the frame's own room is the latest: a question about another goes, and the room
    // shows, the open one in the frame, one being entered by its entry again.
    if (m_room.view && m_room.stage != Room::Stage::kLeaving && link.id == m_room.link.id) {
        TakeBackQuestion();
        if (m_room.stage == Room::Stage::kOpen) {
            PostAppMessage(this, WM_COMMAND, kModeRoom);
        } else if (!m_room.wait) {
            OpenWaitDialog(std::string());
        }
        return 1;
    }
    // The latest link wins; the user is asked about it once.
    if (m_question.dialog) {
        m_question.link = std::move(link);
        return 1;
    }
    if (m_room.view) {
        // Only a room the user has before them is asked about. One whose entry still waits for the
        // minimised frame or was sent away, and one being left, are replaced without a question.
        if (m_room.stage == Room::Stage::kOpen || EntrySeen()) {
            Ask(std::move(link));
            return 1;
        }
        StopRoom();
    }
    EnterRoom(std::move(link));
    return 1;
}

void CMainFrame::Ask(EnteredLink link) {
    QDialog* question = m_parts.query(this);
    if (!question) return;
    m_question = OpenQuestion{question, std::move(link)};
    connect(question, &QDialog::finished, this, [this](int result) { OnQuestionAnswered(result); });
    OpenWithOwner(question);
}

void CMainFrame::OnQuestionAnswered(int result) {
    EnteredLink link = std::move(m_question.link);
    m_question = OpenQuestion{};
    // Cancel keeps the frame's room. (Whatever ends or replaces that room takes the question back
    // first, unanswered.)
    if (result != IDOK || !m_room.view) return;
    StopRoom();
    EnterRoom(std::move(link));
}

void CMainFrame::EnterRoom(EnteredLink link) {
    auto* view = new CFlashView;
    if (!view->CreateView(this, HallRect())) {
        delete view;
        return;
    }
    m_room = Room{view, std::move(link), Room::Stage::kEntering, {}, false};
    view->OnInitialUpdate();
    view->hide();  // the movie loads in the background
    OpenWaitDialog(std::string());  // until the movie is ready, or the room is left
}

intptr_t CMainFrame::OnFlashReady() {
    // A room being left is not made ready again.
    if (m_room.view && m_room.stage == Room::Stage::kLeaving) return 1;
    CloseWaitDialog();
    if (m_room.view) m_room.stage = Room::Stage::kOpen;
    // The original minimised and restored the frame around this to wake its ActiveX
    // control; a hosted movie needs no such trick.
    m_pCaption->SetMode(kModeRoom);
    m_pCaption->Repaint();
    if (m_pHall) m_pHall->Widget()->hide();

    // The room's own link, whatever links came while it got ready.
    RoomLinkInfo none;
    RoomLinkInfo& source = m_room.view ? m_room.link.info : (m_pHall ? m_pHall->LinkInfo() : none);
    m_strRoomTitle = source.RoomName + "(ID:" + source.RoomID + ")";
    if (m_pNotice) m_pNotice->ReceiveNotice(m_strRoomTitle);

    if (CFlashView* view = m_room.view) {
        view->m_strSeedIP = source.SeedIP;
        view->m_strSeedPort = source.SeedPort;
        view->m_strPeerIP = source.PeerIP;
        view->m_strPeerPort = source.PeerPort;
        view->m_strRoomID = source.RoomID;
        view->setGeometry(HallRect());
        view->show();
        // A hall's link goes to the movie with the logged-in user's key.
        const std::string key = m_pApp ? m_pApp->authKey : std::string();
        if (m_pHall) {
            m_pHall->Widget()->hide();
            m_pHall->LinkInfo().AuthID = key;
        }
        if (!m_room.link.fromCommandLine) source.AuthID = key;
        view->m_nUserID = DecimalValue(source.UserID);
        const std::vector<std::string> init = {source.RoomID, source.UserID, source.AuthID,
                                               source.AGIP,   source.AGPort, "版本:1.50"};
        // The movie's answer may wait (its warning), and the room may be left or replaced
        // meanwhile: only this room, still the frame's, is repainted.
        QPointer<CFlashView> room(view);
        view->CallFlashFunction(6, "TavFlashRoomInit", init);
        if (room && room.data() == m_room.view) room->update();
    }
    return 1;
}

intptr_t CMainFrame::OnCloseFlash() {
    if (m_room.view && m_room.stage == Room::Stage::kLeaving) return 1;  // a leave is under way
    // Before the movie was ready the entry's wait dialog is still up (or waits for the frame):
    // the room is left under it, and leaving closes it. Over a frame off the screen a leave's
    // wait dialog would wait for the frame, and the room with it.
    if (!m_room.view || m_room.stage == Room::Stage::kEntering || OffScreen(this)) return OnLeaveRoom();
    // The room is on its way out: a question about leaving it no longer applies.
    TakeBackQuestion();
    m_room.stage = Room::Stage::kLeaving;
    OpenWaitDialog(m_strProgramFolder + "/BMP/wait1.gif");
    return 1;
}

intptr_t CMainFrame::OnLeaveRoom() {
    std::string page, why;
    // A question about this room no longer applies.
    TakeBackQuestion();
    if (m_room.view) {
        page = m_room.view->ClosePage();
        why = m_room.view->EndText();
        m_room.view->OnKaraokeRoomOut();
    }
    // The room's wait dialog goes with it.
    DestroyRoomView();
    m_pCaption->SetMode(kModeHall);
    m_pCaption->Repaint();
    if (m_pHall) {
        m_pHall->Widget()->show();
        m_pHall->Widget()->setFocus();
    }
    ShowSectionNotice();
    if (!page.empty() && m_pHall) m_pHall->Navigate(page);
    // A room that ended by itself says why once it is gone, where the user now looks.
    if (!why.empty()) {
        m_parts.tell(this, why);
        TavLog("the room has ended: %s", why.c_str());
    }
    return 1;
}

intptr_t CMainFrame::OnFlashNavigate() {
    if (m_room.view) {
        if (IRequestWindow* request = m_room.view->RequestDialog()) request->HideSongWindow();
        m_room.view->hide();
    }
    if (m_pHall) m_pHall->Widget()->show();
    m_pCaption->SetMode(kModeHall);
    if (m_room.view && m_pHall) m_pHall->CallScriptFunction("flash_link_command", m_room.view->NavigateLink());
    return 1;
}
