// The raw UDP ceiling of loopback: the reference the transport and peer benchmarks read their datagram roads
// against, measured the same way in each.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesku::bench {

inline constexpr int kRawUdpDatagram = 1388;  // the tunnels' datagram size on loopback
inline constexpr int kMaxBatch = 64;          // the most one sendmmsg/recvmmsg of the transport carries

// The process's CPU time, every thread, user and kernel.
inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A loopback UDP socket bound to a free port, with a large receive buffer and a time limit so that a
// stalled sender cannot hang the run.
inline int BoundUdp(sockaddr_in* address) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int size = 4 * 1024 * 1024;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const timeval limit{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socklen_t length = sizeof *address;
    if (::bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The raw UDP ceiling: a sender thread sends 1388-byte datagrams as fast as it can (batched: 64 to a
// sendmmsg), the receiver counts the ones it gets (one recvfrom each, or what one recvmmsg returns). One
// iteration is one datagram received; what the kernel drops is sent again by no one.
// Returns the CPU seconds of the measured loop, or -1 when it could not run (the state says why).
inline double RawUdpCeiling(benchmark::State& state, bool batched) {
    sockaddr_in to{};
    const int receiver = BoundUdp(&to);
    if (receiver < 0) {
        state.SkipWithError("bind failed");
        return -1;
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<char> datagram(kRawUdpDatagram, 0);
        iovec piece{datagram.data(), datagram.size()};
        mmsghdr messages[kMaxBatch] = {};
        for (mmsghdr& m : messages) {
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iov = &piece;
            m.msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            if (batched) {
                ::sendmmsg(s, messages, kMaxBatch, 0);
            } else {
                ::sendto(s, datagram.data(), kRawUdpDatagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
        ::close(s);
    });
    std::vector<char> buffers(static_cast<size_t>(kMaxBatch) * 1472);
    iovec pieces[kMaxBatch];
    mmsghdr messages[kMaxBatch] = {};
    for (int i = 0; i < kMaxBatch; ++i) {
        pieces[i] = {buffers.data() + static_cast<size_t>(i) * 1472, 1472};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int ready = 0, next = 0;
    const double before = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!batched) {
            if (::recvfrom(receiver, buffers.data(), 1472, 0, nullptr, nullptr) != kRawUdpDatagram) {
                state.SkipWithError("receive failed");
                break;
            }
            continue;
        }
        if (next == ready) {
            ready = ::recvmmsg(receiver, messages, kMaxBatch, 0, nullptr);
            next = 0;
            if (ready <= 0) {
                state.SkipWithError("receive failed");
                break;
            }
        }
        if (messages[next++].msg_len != kRawUdpDatagram) {
            state.SkipWithError("short datagram");
            break;
        }
    }
    const double cpu = ProcessCpuSeconds() - before;
    stop = true;
    sender.join();
    ::close(receiver);
    return cpu;
}

}  // namespace vesku::bench
