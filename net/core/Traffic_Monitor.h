#pragma once
// Received and sent bits, each averaged per window.
#include "net/core/Timed_Averager.h"

class Traffic_Monitor : public Object {
public:
    Traffic_Monitor(const Time_Value& window, const char* received_text, const char* sent_text, double received_scale,
                    double sent_scale, Event_Engine* engine = nullptr);
    ~Traffic_Monitor() override;

    void on_received(int32_t bytes) { received_->add(bytes * 8); }
    using Object::on_sent;  // the connection notification keeps its name beside this count
    void on_sent(int32_t bytes) { sent_->add(bytes * 8); }
    Timed_Averager* received() const { return received_; }
    Timed_Averager* sent() const { return sent_; }

private:
    Timed_Averager* received_;
    Timed_Averager* sent_;
};
