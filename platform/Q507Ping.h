#pragma once
// The network probe behind the hall's "qping://" links. A target is "host[:port]" (port 80
// by default); its value is the milliseconds a TCP connect to it took, or -1 when it was
// refused, failed or took longer than the time limit. One worker thread probes the targets
// in the order given and hands each result to the callback on its own.
#include <cstdint>
#include <string>

// One probe result: a zero-terminated host text in a 20-byte field, then the value.
struct PingResultRecord {
    char host[20];
    int32_t value;
};
static_assert(sizeof(PingResultRecord) == 24, "records follow one another every 24 bytes");

// Called on the probe thread with one record per target.
using PingResultCallback = void (*)(const PingResultRecord* results, int count);

struct PingFunctionTable {
    // Slot 0: the result callback (null: results are dropped).
    void (*SetCallback)(PingResultCallback callback);
    // Slot 1: queues one target (zero-terminated 8-bit text).
    void (*Ping)(const char* target);
};

extern "C" PingFunctionTable* KO_PingLibsFunc();

namespace tav {

// Stops the probe thread: a probe in progress ends at once, queued ones are dropped.
// Called at exit; a later Ping starts the thread again.
void PingShutdown();
// The connect time limit (3000 ms); tests shorten it.
void PingSetTimeoutMs(int ms);
// Splits a target, "host", "host:port" or "[v6 address]:port", into host and port ("80"
// when none is given); false unless both are present and the port is 1..65535.
bool PingSplitTarget(const std::string& target, std::string* host, std::string* port);

}  // namespace tav
