#pragma once
// Holds released object ids back for two to four seconds, so that a late event
// naming an old id never meets a new object with the same id.
#include <cstdint>
#include <vector>

#include "net/core/Local_ID.h"
#include "net/core/Object.h"

class Event_Engine;

class Local_ID_Recycler : public Object {
public:
    static constexpr int64_t kPeriodMs = 2000;

    Local_ID_Recycler(Event_Engine* engine, Local_ID_Allocator<int32_t>* allocator);
    ~Local_ID_Recycler() override;

    void recycle(int32_t id) { newer_.push_back(id); }
    void release_all(std::vector<int32_t>& ids);
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

private:
    Event_Engine* engine_;
    Local_ID_Allocator<int32_t>* allocator_;
    std::vector<int32_t> older_, newer_;
    int32_t timer_id_ = -1;
};
