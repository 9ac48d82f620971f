#pragma once
// What the main frame asks of its caption bar; the skinned one (Q507CaptionBar.h) and the
// frame's tests implement it. GUI thread only.
#include <string>

class QWidget;

// Caption modes: the active section button; 1203 is the room.
inline constexpr int kModeHall = 1200;
inline constexpr int kModeRoom = 1203;
inline constexpr int kCommandOptions = 1300;
inline constexpr int kSearchBoxId = 1302;

class ICaptionBar {
public:
    virtual ~ICaptionBar() = default;
    virtual QWidget* Widget() = 0;
    virtual int Height() const = 0;
    virtual int Mode() const = 0;
    virtual void SetMode(int mode) = 0;
    virtual void Repaint() = 0;
    // The text of the search box (control 1302).
    virtual std::string SearchText() const = 0;
};
