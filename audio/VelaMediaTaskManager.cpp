/*
 * Runs one worker thread that pops posted (node, task) records in FIFO order and calls each node's
 * OnTask. Start launches the thread, PostTask queues under the mutex and signals, and Stop clears
 * the queue and joins. The destructor calls Stop so the thread is joined before the members are
 * destroyed.
 */
#include "audio/VelaMediaTaskManager.h"

#include <system_error>

namespace velamedia {

CVelaMediaTaskManager::~CVelaMediaTaskManager() { Stop(); }

int CVelaMediaTaskManager::Start() {
    // The exchange makes a second Start fail without creating a second thread.
    if (m_running.exchange(true)) return -1;
    try {
        m_thread = std::thread([this] { TaskLoop(); });
    } catch (const std::system_error&) {
        m_running = false;
        return -1;
    }
    return 0;
}

int CVelaMediaTaskManager::Stop() {
    {
        std::lock_guard lock(m_queueLock);
        // Clearing the flag under the queue lock means no PostTask can slip a record in after the
        // queue is cleared.
        if (!m_running.exchange(false)) return -1;
        m_tasks.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return 0;
}

bool CVelaMediaTaskManager::PostTask(CVelaMediaNodeBase* target, void* task) {
    {
        std::lock_guard lock(m_queueLock);
        if (!m_running || target == nullptr) return false;
        m_tasks.push_back({target, task});
    }
    m_wake.notify_one();
    return true;
}

void CVelaMediaTaskManager::TaskLoop() {
    std::unique_lock lock(m_queueLock);
    while (m_running) {
        m_wake.wait(lock, [this] { return !m_running || !m_tasks.empty(); });
        while (m_running && !m_tasks.empty()) {
            TaskRecord record = m_tasks.front();
            m_tasks.pop_front();
            // The lock is released while OnTask runs so that posters, including OnTask itself, are
            // not blocked. A Stop issued meanwhile waits in join until OnTask returns.
            lock.unlock();
            record.target->OnTask(record.task);
            lock.lock();
        }
    }
}

}  // namespace velamedia
