// Sends echo requests through the ICMP layer and prints what came back, for the tests
// that run it as another user or in a network namespace of their own:
//   icmp_probe any|datagram|raw ADDRESS COUNT
// prints "open=failed errno=E" or "open=ok replies=N".
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Icmp.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icmp_probe any|datagram|raw ADDRESS COUNT\n");
        return 2;
    }
    const std::string kindName = argv[1];
    const tav::IcmpSocketKind kind = kindName == "raw"        ? tav::IcmpSocketKind::Raw
                                     : kindName == "datagram" ? tav::IcmpSocketKind::Datagram
                                                              : tav::IcmpSocketKind::Any;
    in_addr a{};
    if (inet_pton(AF_INET, argv[2], &a) != 1) return 2;
    const int count = std::atoi(argv[3]);
    auto endpoint = tav::SystemIcmpService(kind)->Open();
    if (!endpoint) {
        std::printf("open=failed errno=%d\n", errno);
        return 0;
    }
    int replies = 0;
    for (int i = 0; i < count; ++i) replies += endpoint->Echo(ntohl(a.s_addr), 1024, 1000) ? 1 : 0;
    std::printf("open=ok replies=%d\n", replies);
    return 0;
}
