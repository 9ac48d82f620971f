#pragma once
// Runs the event loop until a condition holds or the time is up. Waits for another
// process or thread default to the generous helper limit.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

#include "tests/HelperWait.h"

namespace tav::ui::test {

inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = tavtest::kHelperWaitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

inline void Pump(int ms) {
    PumpUntil([] { return false; }, ms);
}

// Carries out the deletions asked for with deleteLater outside any event (a test's own code):
// the event loop would carry them out, processEvents does not.
inline void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

}  // namespace tav::ui::test
