// lossy_link: an impaired link for tests on a kernel without the netem qdisc.
//
// Binds a netfilter queue (fed by an NFQUEUE rule, see run.sh), holds each queued datagram for a
// fixed delay before accepting it and drops a seeded share at once. The delay is the same for
// every datagram, so the deadlines of the held ones grow in arrival order and a FIFO is the
// deadline queue: one poll loop releases its head when due, no thread or timer per datagram.
//
// At exit (SIGTERM/SIGINT, or when the command after "--" ends) it accepts what it still holds
// and writes its counts as one JSON line to --stats FILE (stdout without it).
//
// Exit status: the command's (128 + signal when it was killed); 0 without a command; 2 for a
// usage error; 3 when the queue cannot be bound (no NFQUEUE support, not permitted).

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/libnetfilter_queue_ipv4.h>
#include <libnetfilter_queue/libnetfilter_queue_udp.h>
#include <libnetfilter_queue/pktbuff.h>
}

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitUnavailable = 3;
// Room for every datagram held during the delay at high rates; the kernel's default is 1024.
constexpr uint32_t kQueueMaxLen = 65536;
constexpr unsigned kSocketBuffer = 16u << 20;

struct Options {
    double loss = 0.0;
    uint64_t delayMs = 0;
    uint64_t seed = 1;
    uint16_t queue = 0;
    std::string statsPath;
    std::vector<char*> command;
};

struct Held {
    uint32_t id;
    uint64_t bytes;
    int64_t dueNs;
};

struct Counts {
    uint64_t passed = 0;
    uint64_t passedBytes = 0;
    uint64_t dropped = 0;
    uint64_t droppedBytes = 0;
};

struct Link {
    Options opt;
    nfq_q_handle* qh = nullptr;
    std::deque<Held> held;
    Counts counts;
    std::mt19937_64 rng;
    bool failed = false;
};

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "lossy_link: %s\n"
                 "usage: lossy_link [--loss SHARE] [--delay-ms MS] [--seed N] [--queue N]\n"
                 "                  [--stats FILE] [-- COMMAND ARGS...]\n",
                 why);
    std::exit(kExitUsage);
}

uint64_t ParseUnsigned(const char* name, const char* text, uint64_t max) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
        std::fprintf(stderr, "lossy_link: bad %s: %s\n", name, text);
        std::exit(kExitUsage);
    }
    return v;
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--loss") {
            errno = 0;
            char* end = nullptr;
            o.loss = std::strtod(v, &end);
            if (errno != 0 || end == v || *end != '\0' || !(o.loss >= 0.0 && o.loss <= 1.0))
                Usage("--loss takes a share from 0 to 1");
        } else if (a == "--delay-ms") {
            o.delayMs = ParseUnsigned("--delay-ms", v, 3600u * 1000u);
        } else if (a == "--seed") {
            o.seed = ParseUnsigned("--seed", v, UINT64_MAX);
        } else if (a == "--queue") {
            o.queue = uint16_t(ParseUnsigned("--queue", v, 65535));
        } else if (a == "--stats") {
            o.statsPath = v;
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    for (; i < argc; ++i) o.command.push_back(argv[i]);
    return o;
}

// The UDP payload length through the library's packet buffer; the whole IP packet for anything
// that is not an unfragmented UDP datagram.
uint64_t PayloadBytes(unsigned char* data, int len) {
    if (len <= 0) return 0;
    pkt_buff* pb = pktb_alloc(AF_INET, data, size_t(len), 0);
    if (!pb) return uint64_t(len);
    uint64_t bytes = uint64_t(len);
    iphdr* ip = nfq_ip_get_hdr(pb);
    if (ip && ip->protocol == IPPROTO_UDP && nfq_ip_set_transport_header(pb, ip) == 0) {
        if (udphdr* udp = nfq_udp_get_hdr(pb)) bytes = nfq_udp_get_payload_len(udp, pb);
    }
    pktb_free(pb);
    return bytes;
}

// A uniform draw in [0, 1) from the top 53 bits, the same on every standard library.
double Draw(std::mt19937_64& rng) {
    return double(rng() >> 11) * (1.0 / 9007199254740992.0);
}

void Accept(Link& link, const Held& h) {
    if (nfq_set_verdict(link.qh, h.id, NF_ACCEPT, 0, nullptr) < 0) {
        std::fprintf(stderr, "lossy_link: verdict for %u failed: %s\n", h.id, std::strerror(errno));
    }
    link.counts.passed++;
    link.counts.passedBytes += h.bytes;
}

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    Link& link = *static_cast<Link*>(data);
    nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    uint64_t bytes = PayloadBytes(payload, len);
    // One draw per datagram, in arrival order, whatever the share: the seed alone fixes which
    // datagrams of a sequence are lost.
    if (Draw(link.rng) < link.opt.loss) {
        if (nfq_set_verdict(link.qh, id, NF_DROP, 0, nullptr) < 0)
            std::fprintf(stderr, "lossy_link: verdict for %u failed: %s\n", id, std::strerror(errno));
        link.counts.dropped++;
        link.counts.droppedBytes += bytes;
        return 0;
    }
    Held h{id, bytes, NowNs() + int64_t(link.opt.delayMs) * 1000000};
    if (link.opt.delayMs == 0) {
        Accept(link, h);
    } else {
        link.held.push_back(h);
    }
    return 0;
}

// Reads every message waiting on the queue's socket.
void Drain(Link& link, nfq_handle* h, int fd, std::vector<char>& buf) {
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            nfq_handle_packet(h, buf.data(), int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == ENOBUFS) {
            // The kernel dropped messages; its counters below say how many.
            std::fprintf(stderr, "lossy_link: queue socket overrun\n");
            continue;
        }
        std::fprintf(stderr, "lossy_link: recv: %s\n", n == 0 ? "closed" : std::strerror(errno));
        link.failed = true;
        return;
    }
}

void ReleaseDue(Link& link, int64_t now) {
    while (!link.held.empty() && link.held.front().dueNs <= now) {
        Accept(link, link.held.front());
        link.held.pop_front();
    }
}

// The kernel's own drop counters for the queue (full queue, failed delivery to us), from its
// per-namespace table "queue portid waiting copy_mode copy_range queue_dropped user_dropped ...".
void KernelDrops(uint16_t queue, uint64_t& queueDropped, uint64_t& userDropped) {
    queueDropped = userDropped = 0;
    FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned q = 0, portid = 0, waiting = 0, mode = 0, range = 0;
        unsigned long long qd = 0, ud = 0;
        if (std::sscanf(line, "%u %u %u %u %u %llu %llu", &q, &portid, &waiting, &mode, &range, &qd,
                        &ud) == 7 &&
            q == queue) {
            queueDropped = qd;
            userDropped = ud;
        }
    }
    std::fclose(f);
}

bool WriteStats(const Link& link, uint64_t queueDropped, uint64_t userDropped) {
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"passed\":%" PRIu64 ",\"passed_bytes\":%" PRIu64 ",\"dropped\":%" PRIu64
                  ",\"dropped_bytes\":%" PRIu64 ",\"queue_dropped\":%" PRIu64
                  ",\"user_dropped\":%" PRIu64 "}\n",
                  link.counts.passed, link.counts.passedBytes, link.counts.dropped,
                  link.counts.droppedBytes, queueDropped, userDropped);
    if (link.opt.statsPath.empty()) {
        std::fputs(json, stdout);
        std::fflush(stdout);
        return true;
    }
    FILE* f = std::fopen(link.opt.statsPath.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "lossy_link: cannot write %s: %s\n", link.opt.statsPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool ok = std::fputs(json, f) >= 0;
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Link link;
    link.opt = ParseArgs(argc, argv);
    link.rng.seed(link.opt.seed);

    nfq_handle* h = nfq_open();
    if (!h) {
        std::fprintf(stderr, "lossy_link: nfq_open: %s\n", std::strerror(errno));
        return kExitUnavailable;
    }
    // Kernels before 3.8 want the family bound first; newer ones ignore both calls.
    nfq_unbind_pf(h, AF_INET);
    nfq_bind_pf(h, AF_INET);
    link.qh = nfq_create_queue(h, link.opt.queue, &OnPacket, &link);
    if (!link.qh) {
        std::fprintf(stderr, "lossy_link: cannot bind queue %u: %s\n", unsigned(link.opt.queue),
                     std::strerror(errno));
        nfq_close(h);
        return kExitUnavailable;
    }
    if (nfq_set_mode(link.qh, NFQNL_COPY_PACKET, 0xffff) < 0) {
        std::fprintf(stderr, "lossy_link: cannot set copy mode: %s\n", std::strerror(errno));
        nfq_destroy_queue(link.qh);
        nfq_close(h);
        return kExitUnavailable;
    }
    if (nfq_set_queue_maxlen(link.qh, kQueueMaxLen) < 0)
        std::fprintf(stderr, "lossy_link: cannot raise the queue length: %s\n", std::strerror(errno));
    int fd = nfq_fd(h);
    nfnl_rcvbufsiz(nfq_nfnlh(h), kSocketBuffer);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

    sigset_t mask, oldMask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, &oldMask);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        std::fprintf(stderr, "lossy_link: signalfd: %s\n", std::strerror(errno));
        return kExitUsage;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);

    std::fprintf(stderr, "lossy_link: ready queue=%u loss=%g delay_ms=%" PRIu64 " seed=%" PRIu64 "\n",
                 unsigned(link.opt.queue), link.opt.loss, link.opt.delayMs, link.opt.seed);
    std::fflush(stderr);

    pid_t child = -1;
    if (!link.opt.command.empty()) {
        std::vector<char*> args = link.opt.command;
        args.push_back(nullptr);
        child = fork();
        if (child < 0) {
            std::fprintf(stderr, "lossy_link: fork: %s\n", std::strerror(errno));
            return kExitUsage;
        }
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &oldMask, nullptr);
            execvp(args[0], args.data());
            std::fprintf(stderr, "lossy_link: cannot run %s: %s\n", args[0], std::strerror(errno));
            _exit(127);
        }
    }

    int status = 0;
    std::vector<char> buf(256 * 1024);
    bool done = false;
    while (!done && !link.failed) {
        int64_t now = NowNs();
        ReleaseDue(link, now);
        timespec wait{};
        timespec* timeout = nullptr;
        if (!link.held.empty()) {
            int64_t left = link.held.front().dueNs - now;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            timeout = &wait;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        int n = ppoll(fds, 2, timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "lossy_link: poll: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents) Drain(link, h, fd, buf);
        if (fds[1].revents) {
            signalfd_siginfo si{};
            while (read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGCHLD) {
                    int st = 0;
                    if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
                        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                        child = -1;
                        done = true;
                    }
                } else if (child > 0) {
                    // Pass it on and finish when the command does.
                    kill(child, int(si.ssi_signo));
                } else {
                    done = true;
                }
            }
        }
    }

    // What is still held or waiting goes through now rather than being lost with the queue.
    Drain(link, h, fd, buf);
    while (!link.held.empty()) {
        Accept(link, link.held.front());
        link.held.pop_front();
    }
    uint64_t queueDropped = 0, userDropped = 0;
    KernelDrops(link.opt.queue, queueDropped, userDropped);
    nfq_destroy_queue(link.qh);
    nfq_close(h);
    if (child > 0) {
        kill(child, SIGTERM);
        int st = 0;
        waitpid(child, &st, 0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (!WriteStats(link, queueDropped, userDropped) && status == 0) status = 1;
    if (link.failed && status == 0) status = 1;
    return status;
}
