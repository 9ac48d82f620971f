#pragma once
// The worker thread that runs nodes' tasks away from the timer thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/VelaMediaObject.h"

namespace velamedia {

// A worker thread that runs tasks posted for nodes outside the timer thread.
class CVelaMediaTaskManager : public CVelaMediaObject {
public:
    using CVelaMediaObject::CVelaMediaObject;
    ~CVelaMediaTaskManager() override;

    int Open() override { return 0; }
    // -1 when running already or when the thread cannot be made.
    int Start() override;
    // Wakes the worker and joins it; queued tasks are dropped. -1 when not running.
    int Stop() override;
    // The worker calls target->OnTask(task). False when the manager is not running.
    bool PostTask(CVelaMediaNodeBase* target, void* task);
    bool IsRunning() const { return m_running.load(); }

private:
    struct TaskRecord {
        CVelaMediaNodeBase* target;
        void* task;
    };
    void TaskLoop();

    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_queueLock;
    std::condition_variable m_wake;
    std::deque<TaskRecord> m_tasks;
};

}  // namespace velamedia
