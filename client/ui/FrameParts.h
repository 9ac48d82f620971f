#pragma once
// The parts of the main frame that come from elsewhere: the caption bar, the hall and
// notice views and the frame's dialogs. Each comes from a factory of FrameParts; an
// unset factory uses the skinned caption bar (client/skin) or the plain stand-in of
// this folder.
#include <functional>
#include <memory>
#include <string>

#include "client/base/RoomLinkInfo.h"
#include "client/skin/CaptionBar.h"

class QDialog;
class QWidget;
class CMainFrame;

namespace pugi {
class xml_document;
}

class IHallView {
public:
    virtual ~IHallView() = default;
    virtual QWidget* Widget() = 0;
    // The last room link clicked in the hall.
    virtual RoomLinkInfo& LinkInfo() = 0;
    virtual void CallScriptFunction(const std::string& function, const std::string& argument) = 0;
    virtual void Navigate(const std::string& url) = 0;
};

class INoticeView {
public:
    virtual ~INoticeView() = default;
    virtual QWidget* Widget() = 0;
    virtual void ReceiveNotice(const std::string& text) = 0;
};

struct FrameParts {
    // Null fails the frame's creation.
    std::function<std::unique_ptr<ICaptionBar>(CMainFrame& frame, const pugi::xml_document& skin)> caption;
    std::function<std::unique_ptr<IHallView>(CMainFrame& frame)> hall;
    std::function<std::unique_ptr<INoticeView>(CMainFrame& frame)> notice;
    // The question before another room replaces the open one, not yet shown; it finishes with
    // 1 (OK) or 2 (cancel). The frame opens it and goes on; its answer comes back later.
    std::function<QDialog*(QWidget* parent)> query;
    // The wait dialog, not yet shown; an empty picture means entering, a picture leaving.
    std::function<QDialog*(QWidget* parent, const std::string& picture)> wait;
    // Tells the user something over the frame until they answer it; returns at once.
    std::function<void(QWidget* parent, const std::string& text)> tell;
    std::function<void(QWidget* parent)> systemCheck;
    std::function<void(QWidget* parent)> options;
};

// The plain stand-ins.
std::unique_ptr<IHallView> MakePlainHallView(CMainFrame& frame);
std::unique_ptr<INoticeView> MakePlainNoticeView(CMainFrame& frame);
void ShowPlainSystemCheck(QWidget* parent);
void ShowPlainOptions(QWidget* parent);
