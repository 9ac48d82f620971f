#pragma once
// The options dialog of the caption's options command: one page, "系统设置", with log in
// automatically (the first item of the password store) and open maximised (the skin's
// window element, shown but not editable). Both are written only on OK.
#include <QPixmap>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AppWindow.h"

class QCheckBox;
class QLabel;
class CBitmapButtonEx;

// Base of the option pages: a white child window that fills and saves its controls.
class COneOption : public QWidget {
public:
    explicit COneOption(QWidget* parent);
    virtual void LoadSettings() = 0;
    virtual void SaveSettings() = 0;
};

class CSetting : public COneOption {
public:
    enum { IDC_TITLE = 1018, IDC_AUTO_LOGIN = 1019, IDC_MAXIMISE = 1020 };

    // folder: the program folder, holding "q507.pi" and "Skin/Default/Skin.xml".
    CSetting(QWidget* parent, std::string folder);
    void LoadSettings() override;
    void SaveSettings() override;

    // The first item of the password store; empty when the store is missing or cannot be
    // decoded. Writing keeps every further item verbatim; a store that exists but cannot
    // be decoded is left untouched (false).
    std::string AutoLoginFlag() const;
    bool AutoLoginFlag(const std::string& flag) const;
    // The attribute max of the skin's window element; empty when unreadable. Writing
    // leaves a skin that cannot be parsed, or that has no window element, untouched (false).
    std::string SkinMaximise() const;
    bool SkinMaximise(const std::string& value) const;

private:
    std::string SkinPath() const;

    std::string m_strFolder;
    QLabel* m_pTitle;
    QCheckBox* m_pAutoLogin;
    QCheckBox* m_pMaximise;
};

// The pages of one dialog and their buttons.
class COptionControl {
public:
    static constexpr int kSettingPage = 5312;

    COptionControl() = default;
    ~COptionControl();
    void CreatePageButtons(QWidget* parent, std::string folder, int left, int top, int right, int bottom);
    void SelectPage(int id);
    void DestroyPages(bool save);
    COneOption* Page(int id) const;

private:
    void CreatePage();

    std::vector<CBitmapButtonEx*> m_buttons;
    std::map<int, COneOption*> m_pages;
    int m_nOriginX = 0, m_nTop = 0, m_nRight = 0, m_nBottom = 0;
    QWidget* m_pParent = nullptr;
    std::string m_strFolder;
};

class COptionDlg : public tav::ui::AppDialog {
public:
    enum { IDC_CLOSE = 1005 };
    explicit COptionDlg(QWidget* parent = nullptr);
    ~COptionDlg() override;

    void accept() override;
    void reject() override;
    COptionControl& Control() { return m_control; }

    // The frame's options command: opens over the frame (once it is on the screen) and returns at once.
    static void Show(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* e) override;
    // Set up at the first show, however it is opened (also once its owner is back).
    void showEvent(QShowEvent* e) override;

private:
    void OnInitDialog();

    COptionControl m_control;
    CBitmapButtonEx* m_pOk;
    CBitmapButtonEx* m_pCancel;
    CBitmapButtonEx* m_pClose;
    QPixmap m_back;
    bool m_bInited = false;
};
