#pragma once
// The caption bar's search box. Enter also reaches the main frame as a key press, so the
// frame runs the search.
#include "client/skin/EditWithButton.h"
#include "client/skin/Q507CtrlEx.h"

class CQ507Edit : public CEditWithButton, public CQ507CtrlEx {
    Q_OBJECT

public:
    explicit CQ507Edit(QWidget* parent = nullptr) : CEditWithButton(parent) {}

protected:
    QWidget* CtrlWidget() const override { return const_cast<CQ507Edit*>(this); }
    void keyPressEvent(QKeyEvent* e) override;
};
