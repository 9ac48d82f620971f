// TapServer.so: the feed server behind its function table.
#include "tapserver/FeedServer.h"
#include "tav/TapServerFunctionTable.h"
#include "tav/VelaMusicLibs.h"

namespace {

// Lives as long as the library; its destruction at unload stops the accept thread.
tav::CFeedServer g_server;
TapServerFunctionTable g_table;

int32_t FeedStart(int32_t port) { return g_server.Start(port); }
int32_t FeedStop() { return g_server.Stop(); }
int32_t FeedSend(const void* data, int32_t length, bool force) { return g_server.Send(data, length, force); }

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    g_table = TapServerFunctionTable{};
    g_table.FeedStart = &FeedStart;
    g_table.FeedStop = &FeedStop;
    g_table.FeedSend = &FeedSend;
    return &g_table;
}
