/*
 * Drives the audio graph from one timer callback: each tick runs every attached path, then drains
 * the commands other threads queued with PostCommand, then decides whether the timer may hold
 * until woken. The wait flag of a command fixes its owner: a waiting poster keeps the record and
 * is released through its event, otherwise the engine deletes it once it ran or was dropped.
 * Commands are queued only between Start and Stop; Stop closes the queue, waits out a running
 * tick, then fails what is left.
 */
#include "audio/VelaSoundEngine.h"

#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace velamedia {
namespace {
// Makes mpg123_init run once in the process, however many engines are built.
std::once_flag g_mpg123Init;
}

CVelaSoundEngine::CVelaSoundEngine(tav::MmTimer::Mode timerMode) : m_timer(timerMode) {
    std::call_once(g_mpg123Init, [] { mpg123_init(); });
}

CVelaSoundEngine::~CVelaSoundEngine() {
    // Calls Stop only while the timer or the command queue is still open.
    if (m_timer.IsRunning() || m_accepting) Stop();
}

int CVelaSoundEngine::Open() {
    m_paths.clear();
    m_taskManager = std::make_unique<CVelaMediaTaskManager>(nullptr);
    return m_taskManager->Open();
}

int CVelaSoundEngine::Start() {
    for (auto* path : m_paths) path->Start();
    if (m_taskManager) m_taskManager->Start();
    m_busy = 0;
    if (!m_timer.Start(1, [this] { OnTimerTick(); })) return -1;
    std::lock_guard lock(m_commandLock);
    // Commands are accepted only once the timer runs, so a queued command has a tick to run it;
    // the locked flag decides in PostCommand, the atomic one serves IsRunning without the lock.
    m_acceptingLocked = true;
    m_accepting = true;
    return 0;
}

int CVelaSoundEngine::Stop() {
    {
        // Closing the queue first means no poster can add a command after the leftovers are taken
        // below.
        std::lock_guard lock(m_commandLock);
        m_acceptingLocked = false;
        m_accepting = false;
    }
    // After the timer stops, the wait on m_busy lets a tick already inside OnTimerTick end before
    // commands and paths are touched.
    m_timer.Stop();
    while (m_busy.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Commands that never ran: release their posters.
    std::deque<MediaCommand*> left;
    {
        std::lock_guard lock(m_commandLock);
        left.swap(m_commands);
    }
    for (auto* command : left) {
        // Marked as not run with -1, so a waiting poster's PostCommand returns -1; Finish deletes
        // a record without wait.
        command->executed = false;
        command->result = -1;
        Finish(command);
    }
    if (m_taskManager) m_taskManager->Stop();
    for (auto* path : m_paths) path->Stop();
    std::lock_guard lock(m_eventLock);
    for (auto* event : m_events) delete event;
    m_events.clear();
    return 0;
}

int CVelaSoundEngine::PostCommand(MediaCommand* command) {
    if (command == nullptr) return -1;
    // Read before queueing, because the timer thread may run and delete a record without wait as
    // soon as it is queued.
    const bool wait = command->wait != 0;
    {
        std::lock_guard lock(m_commandLock);
        if (m_acceptingLocked) {
            command->executed = false;
            m_commands.push_back(command);
            m_timer.Wake();
        } else {
            command->executed = false;
            command->result = -1;
            if (!wait) delete command;
            return -1;
        }
    }
    if (!wait) return 0;
    // Set by Finish either after Execute or from Stop; executed tells the two apart.
    command->event.Wait();
    return command->executed ? command->result.load() : -1;
}

int CVelaSoundEngine::PostAndWait(int32_t type, void* target, intptr_t argument, void* value) {
    // wait is set, so the engine never frees this record; it dies here after PostCommand returns.
    auto command = std::make_unique<MediaCommand>();
    command->type = type;
    command->target = target;
    command->argument = argument;
    command->value = value;
    command->wait = 1;
    return PostCommand(command.get());
}

int CVelaSoundEngine::PostNoWait(int32_t type, void* target, intptr_t argument, void* value) {
    auto* command = new MediaCommand;
    command->type = type;
    command->target = target;
    command->argument = argument;
    command->value = value;
    command->wait = 0;
    return PostCommand(command);
}

void CVelaSoundEngine::PostEvent(MediaEvent* event) {
    if (event == nullptr) return;
    std::lock_guard lock(m_eventLock);
    m_events.push_back(event);
}

MediaEvent* CVelaSoundEngine::PopEvent() {
    std::lock_guard lock(m_eventLock);
    if (m_events.empty()) return nullptr;
    MediaEvent* event = m_events.front();
    m_events.pop_front();
    return event;
}

int CVelaSoundEngine::AttachPath(CVelaMediaPathBase* path) {
    if (path == nullptr) return -1;
    path->SetEngine(this);
    int result = path->Open();
    if (result != 0) return result;
    result = path->Start();
    if (result != 0) return result;
    if (std::find(m_paths.begin(), m_paths.end(), path) == m_paths.end()) m_paths.push_back(path);
    return 0;
}

int CVelaSoundEngine::DetachPath(CVelaMediaPathBase* path) {
    if (path == nullptr) return -1;
    std::erase(m_paths, path);
    return path->Stop();
}

void CVelaSoundEngine::OnTimerTick() {
    // Only the caller that raises m_busy from 0 to 1 does the work; an overlapping tick just
    // undoes its count.
    if (m_busy.fetch_add(1) + 1 == 1) {
        // Read before the paths run so HoldIfIdle can tell whether a quantum arrived during this
        // tick.
        const uint64_t quanta = m_deviceQuanta.load();
        for (auto* path : m_paths) path->OnTimer();
        // Commands run after the nodes, so graph changes land between node passes, and a tick that
        // ran any command never holds.
        HoldIfIdle(RunCommands(), quanta);
    }
    m_busy.fetch_sub(1);
}

void CVelaSoundEngine::HoldIfIdle(bool ranCommands, uint64_t quantaAtStart) {
    // A command may have added a node that has not run yet.
    TickNeed need = ranCommands ? TickNeed::kTick : TickNeed::kEvent;
    for (auto* path : m_paths) need = std::max(need, path->Need());
    if (need == TickNeed::kTick) {
        m_waitingForDevice.store(false, std::memory_order_relaxed);
        return;
    }
    if (need == TickNeed::kDevice) {
        // Without a device that reports its quanta, keep the 1 ms tick.
        if (quantaAtStart == 0) return;
        // Either the device's report sees the flag and wakes the timer, or the device moved
        // during this tick and is seen here.
        m_waitingForDevice.store(true);
        // The flag is stored before the count is read again: if the count moved (say 5 at start, 6
        // now) the tick skips the hold; otherwise the next OnDeviceQuantum sees the flag and wakes
        // the held timer.
        if (m_deviceQuanta.load() != quantaAtStart) return;
    } else {
        m_waitingForDevice.store(false);
    }
    m_timer.Hold();
}

void CVelaSoundEngine::OnDeviceQuantum() {
    m_deviceQuanta.fetch_add(1);
    // Wakes only while a hold waits for the device, so quanta do not cut short a hold waiting for
    // events.
    if (m_waitingForDevice.load()) m_timer.Wake();
}

bool CVelaSoundEngine::RunCommands() {
    std::deque<MediaCommand*> batch;
    {
        std::lock_guard lock(m_commandLock);
        // The whole queue is taken at once; commands posted meanwhile wait for the next tick.
        batch.swap(m_commands);
    }
    // Executed without the command lock, so that a poster never waits behind a long command.
    for (auto* command : batch) {
        Execute(command);
        Finish(command);
    }
    return !batch.empty();
}

void CVelaSoundEngine::Execute(MediaCommand* command) {
    int result;
    switch (command->type) {
    case MediaCommand::kAttachPath:
        result = AttachPath(static_cast<CVelaMediaPathBase*>(command->target));
        break;
    case MediaCommand::kDetachPath:
        result = DetachPath(static_cast<CVelaMediaPathBase*>(command->target));
        break;
    case MediaCommand::kAddNode:
    case MediaCommand::kRemoveNode:
        // A null target fails the command with -1 instead of being dispatched.
        result = command->target ? static_cast<CVelaMediaPathBase*>(command->target)->OnCommand(command) : -1;
        break;
    default:
        result = command->target ? static_cast<CVelaMediaNodeBase*>(command->target)->OnCommand(command) : -1;
        break;
    }
    command->result = result;
    command->executed = true;
}

void CVelaSoundEngine::Finish(MediaCommand* command) {
    if (command->wait) {
        command->event.Set();  // the poster frees it
    } else {
        delete command;
    }
}

}  // namespace velamedia
