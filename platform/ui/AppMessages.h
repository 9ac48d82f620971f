#pragma once
// Private window messages of the client and the few standard ones it sends itself.
#include <cstdint>

namespace tav::ui {

inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_COMMAND = 0x0111;
// wParam: SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE or SC_CONTEXTHELP.
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_MAXIMIZE = 0xF030;
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_RESTORE = 0xF120;
inline constexpr uint32_t SC_CONTEXTHELP = 0xF180;
// Private range; the numbers travel between windows and must not change.
inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uint32_t WM_UPDATE_FINISHED = 0x500;
inline constexpr uint32_t WM_UPDATE_PROGRESS = 0x501;
inline constexpr uint32_t WM_PING_RESULT = 0x502;
inline constexpr uint32_t WM_ENTER_ROOM = 0x503;
inline constexpr uint32_t WM_FLASH_READY = 0x504;
inline constexpr uint32_t WM_LEAVE_ROOM = 0x505;
inline constexpr uint32_t WM_FLASH_NAVIGATE = 0x506;
inline constexpr uint32_t WM_CLOSE_FLASH = 0x507;
inline constexpr uint32_t WM_HEAD_SEARCH = 0xFB8;
inline constexpr uint32_t WM_REQUEST_VIEW_EVENT = 0x4C8;
inline constexpr uint32_t WM_INIT_FILE = 0x52D;
inline constexpr uint32_t WM_UPDATE_PROCESS = 0x52E;
inline constexpr uint32_t WM_DOWNLOAD_STATUS = 0x590;
inline constexpr uint32_t WM_DETECT_RESULT = 0x601;
// The RTMP server's notify window; never set in this client, so never delivered.
inline constexpr uint32_t WM_RTMP_LOG = 0x601;
inline constexpr uint32_t WM_RTMP_CLIENT_CONNECTED = 0x604;
inline constexpr uint32_t WM_RTMP_CLIENT_DISCONNECTED = 0x605;

// Asks a window to come back from the taskbar (a second start, another process).
inline constexpr uint32_t WM_APP_RESTORE = 0x8001;

}  // namespace tav::ui
