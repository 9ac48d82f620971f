/*
 * Wraps two per-window averagers on one window and engine, one for received bits and one for sent
 * bits, and releases both on destruction.
 */
#include "net/core/Traffic_Monitor.h"

Traffic_Monitor::Traffic_Monitor(const Time_Value& window, const char* received_text, const char* sent_text,
                                 double received_scale, double sent_scale, Event_Engine* engine)
    : received_(P2F_NEW(Timed_Averager, window, received_text, true, received_scale, engine)),
      sent_(P2F_NEW(Timed_Averager, window, sent_text, true, sent_scale, engine)) {}

Traffic_Monitor::~Traffic_Monitor() {
    P2F_RELEASE(received_);
    P2F_RELEASE(sent_);
}
