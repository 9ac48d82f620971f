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

}  // namespace tav::ui::test
