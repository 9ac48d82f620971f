#pragma once
// The login dialog's download progress: the "done" bitmap up to the position, the "rest"
// bitmap after it, and the text "%<position>" centred over both.
#include <QFont>
#include <QPixmap>
#include <QWidget>

class CProgressStatic : public QWidget {
    Q_OBJECT

public:
    explicit CProgressStatic(QWidget* parent = nullptr);

    void SetBitmaps(const QPixmap& rest, const QPixmap& done);
    // 0..100; the owner repaints.
    void SetPos(int pos);
    int GetPos() const { return m_nPos; }
    QString Text() const { return QStringLiteral("%%1").arg(m_nPos); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int m_nPos = 0;
    QPixmap m_rest, m_done;
    QFont m_font;
};
