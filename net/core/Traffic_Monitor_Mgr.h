#pragma once
// Charges every registered monitor when a connection sends or receives.
#include <cstddef>
#include <vector>

#include "net/core/Traffic_Monitor.h"

class Traffic_Monitor_Mgr : public Object {
public:
    explicit Traffic_Monitor_Mgr(Event_Engine* engine = nullptr);
    ~Traffic_Monitor_Mgr() override;

    // A new monitor on the manager's engine, kept by the manager (the pointer is borrowed).
    Traffic_Monitor* add_monitor(const Time_Value& window, const char* received_text, const char* sent_text,
                                 double received_scale, double sent_scale);
    using Object::on_sent;  // the connection notification keeps its name beside this count
    void on_sent(int32_t bytes);
    void on_received(int32_t bytes);
    void rewind() { cursor_ = 0; }
    Traffic_Monitor* next_monitor() { return cursor_ < monitors_.size() ? monitors_[cursor_++] : nullptr; }

private:
    Event_Engine* engine_;
    bool engine_shared_;
    std::vector<Traffic_Monitor*> monitors_;
    size_t cursor_ = 0;
};
