#pragma once
// The audio engine: one timer thread that ticks every path and runs the commands others post.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaPathBase.h"
#include "audio/VelaMediaTaskManager.h"
#include "platform/MmTimer.h"

namespace velamedia {

// Runs all audio work on one thread, the callback of a 1 ms timer: each tick runs every node
// of every path, then the commands that other threads posted. When no node needs the next
// tick, the timer sleeps until something gives one work: a posted command, a Wake from a node
// (fed data, a song that plays) or, when a node waits for it, the sound device's next quantum.
class CVelaSoundEngine {
public:
    // A manual timer lets a test run the ticks itself (Timer().Advance).
    explicit CVelaSoundEngine(tav::MmTimer::Mode timerMode = tav::MmTimer::Mode::RealTime);
    virtual ~CVelaSoundEngine();
    CVelaSoundEngine(const CVelaSoundEngine&) = delete;
    CVelaSoundEngine& operator=(const CVelaSoundEngine&) = delete;

    virtual int Open();
    // Starts the paths, the task manager and the timer; -1 when the timer cannot be started.
    virtual int Start();
    // Ends the timer after a running tick, releases every poster still waiting, stops the
    // task manager and the paths and frees pending events.
    virtual int Stop();

    // From any thread but the timer thread. Queues the command; with wait set, blocks until the
    // timer thread has run it or the engine stops. -1 when the command did not run (engine not
    // running, or stopped before reaching it): a waiting poster still frees its record, a
    // record without wait has been freed already. Otherwise the command's own result.
    int PostCommand(MediaCommand* command);
    // Helpers: make, post and (with wait) free a command. -1 when it did not run.
    int PostAndWait(int32_t type, void* target, intptr_t argument = 0, void* value = nullptr);
    int PostNoWait(int32_t type, void* target, intptr_t argument = 0, void* value = nullptr);

    // Timer thread: queues an event for the client; takes ownership.
    void PostEvent(MediaEvent* event);
    // The oldest pending event (the caller owns it), or null.
    MediaEvent* PopEvent();

    int AttachPath(CVelaMediaPathBase* path);
    int DetachPath(CVelaMediaPathBase* path);

    void OnTimerTick();
    // Any thread: something gave a node work; the next tick runs at once.
    void Wake() { m_timer.Wake(); }
    // The sound device's thread, after each quantum it moved.
    void OnDeviceQuantum();
    bool IsRunning() const { return m_accepting.load(); }
    tav::MmTimer& Timer() { return m_timer; }
    CVelaMediaTaskManager* TaskManager() { return m_taskManager.get(); }

private:
    // True when it ran at least one command.
    bool RunCommands();
    // Holds the timer when no path needs the next tick.
    void HoldIfIdle(bool ranCommands, uint64_t quantaAtStart);
    void Execute(MediaCommand* command);
    void Finish(MediaCommand* command);

    tav::MmTimer m_timer;
    std::atomic<int32_t> m_busy{0};
    std::unique_ptr<CVelaMediaTaskManager> m_taskManager;
    std::vector<CVelaMediaPathBase*> m_paths;
    std::mutex m_commandLock;
    std::deque<MediaCommand*> m_commands;
    bool m_acceptingLocked = false;   // guarded by m_commandLock
    std::atomic<bool> m_accepting{false};
    std::atomic<uint64_t> m_deviceQuanta{0};  // quanta the device has reported
    std::atomic<bool> m_waitingForDevice{false};
    std::mutex m_eventLock;
    std::deque<MediaEvent*> m_events;
};

}  // namespace velamedia
