// Test program: the room's RTMP server through its entry functions. Options: --media DIR/
// (the media folder, with its trailing separator) and --port N (the embedded server's start
// on that port, 0 for any; without it the server starts on 1935..1944). Prints "port N",
// then answers "ok" to each line of standard input:
//   sink NAME FILE         a sink appending u32-LE length + packet per call to FILE (one
//                          file per name, up to 32 names)
//   flv NAME MS            plays the FLV stream of NAME up to MS
//   feed NAME KIND FILE    feeds the frames of FILE (u32-LE length + frame records)
//   close-publisher NAME   disconnects the publisher of NAME
//   close-flv NAME         disconnects the player of NAME and waits until it is gone
//   quit                   ends the room (exit 0)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/rtmp/VelaIOCPS.h"

namespace {

// The sink table carries no context, so each sink has a function of its own: slot N writes
// sinkFiles[N], and each name keeps the slot it was first given.
constexpr int kSinkSlots = 32;
std::mutex sinkLock;
std::FILE* sinkFiles[kSinkSlots] = {};
std::vector<std::string> sinkNames;

template <int N>
int32_t CaptureSendData(const void* data, int32_t length, uint8_t stream, uint8_t flag) {
    std::lock_guard<std::mutex> lock(sinkLock);
    std::FILE* file = sinkFiles[N];
    if (!file || stream != 8 || flag != 10 || length < 0) return -1;
    const uint32_t n = static_cast<uint32_t>(length);
    const uint8_t size[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 24)};
    std::fwrite(size, 1, 4, file);
    std::fwrite(data, 1, n, file);
    std::fflush(file);
    return length;
}

template <int... N>
std::array<SeedFunctionTable, kSinkSlots> CaptureTables(std::integer_sequence<int, N...>) {
    std::array<SeedFunctionTable, kSinkSlots> tables{};
    ((tables[N].SeedSendData = CaptureSendData<N>), ...);
    return tables;
}

const std::array<SeedFunctionTable, kSinkSlots> sinkTables = CaptureTables(std::make_integer_sequence<int, kSinkSlots>());

// The slot of name with file open on it (appending), or -1 when every slot is taken.
int OpenSink(const std::string& name, const std::string& path) {
    std::lock_guard<std::mutex> lock(sinkLock);
    auto it = std::find(sinkNames.begin(), sinkNames.end(), name);
    const int slot = static_cast<int>(it - sinkNames.begin());
    if (it == sinkNames.end()) {
        if (slot == kSinkSlots) return -1;
        sinkNames.push_back(name);
    }
    if (sinkFiles[slot]) std::fclose(sinkFiles[slot]);
    sinkFiles[slot] = std::fopen(path.c_str(), "ab");
    return slot;
}

void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string media;
    int port = -1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--media") == 0) media = argv[++i];
        else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
    }
    auto* host = new RtmpServerHost;
    CreateRtmpServer(host, media, nullptr);
    bool started;
    if (port < 0) {
        started = ControlRtmpServer(host, 0);
    } else {
        started = port == 0 ? host->server->StartOnAnyPort(0) : host->server->Start(port, 0);
        if (started) {
            host->state = 2;
            host->port = static_cast<uint16_t>(host->server->Port());
        }
    }
    if (!started) {
        Say("port 0 state " + std::to_string(host->state) + " last " + std::to_string(host->port));
        DestroyRtmpServer(host);
        delete host;
        return 1;
    }
    Say("port " + std::to_string(host->server->Port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, name;
        in >> command >> name;
        if (command == "quit") break;
        if (command == "sink") {
            std::string file;
            in >> file;
            const int slot = OpenSink(name, file);
            if (slot < 0) {
                Say("no free sink");
                continue;
            }
            SetStreamDataSink(host, name, &sinkTables[size_t(slot)]);
        } else if (command == "flv") {
            uint32_t ms = 0;
            in >> ms;
            PlayFLVStreamTo(host, name, ms);
        } else if (command == "feed") {
            int kind = 0;
            std::string file;
            in >> kind >> file;
            std::ifstream frames(file, std::ios::binary);
            std::vector<uint8_t> frame;
            for (uint8_t size[4]; frames.read(reinterpret_cast<char*>(size), 4);) {
                const uint32_t n = size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24;
                frame.resize(n);
                if (!frames.read(reinterpret_cast<char*>(frame.data()), n)) break;
                FeedP2PStreamData(host, name, frame.data(), n, kind);
            }
        } else if (command == "close-publisher") {
            CloseNetInStreamConn(host, name);
        } else if (command == "close-flv") {
            CloseFLVStreamConn(host, name);
        }
        Say("ok");
    }
    DestroyRtmpServer(host);
    delete host;
    {
        std::lock_guard<std::mutex> lock(sinkLock);
        for (std::FILE*& file : sinkFiles) {
            if (file) std::fclose(file);
            file = nullptr;
        }
    }
    Say("bye");
    return 0;
}
