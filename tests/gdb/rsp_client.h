// A minimal gdb for the server tests: connects to 127.0.0.1:port, sends
// packets, reads replies, every read bounded by a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "sim/gdb/packet.h"

class RspClient {
public:
    explicit RspClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) throw std::runtime_error("connect failed");
    }
    ~RspClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // One byte, or nullopt after the time-out or at end of stream.
    std::optional<char> read_byte(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char c;
        if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
        return c;
    }

    // True when the server closes the connection within the time-out.
    bool closed_by_server(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    // The next packet's payload (acks before it are skipped); acknowledges
    // it unless in no-ack mode. nullopt on time-out or a bad checksum.
    std::optional<std::string> read_packet(int timeout_ms = 3000) {
        std::optional<char> c;
        do {
            c = read_byte(timeout_ms);
            if (!c) return std::nullopt;
        } while (*c != '$');
        std::string payload;
        for (;;) {
            c = read_byte(timeout_ms);
            if (!c) return std::nullopt;
            if (*c == '#') break;
            payload += *c;
        }
        std::string sum;
        for (int i = 0; i < 2; ++i) {
            c = read_byte(timeout_ms);
            if (!c) return std::nullopt;
            sum += *c;
        }
        if (sim::gdb::frame(payload).substr(payload.size() + 2) != sum) return std::nullopt;
        if (!no_ack) send_raw("+");
        return payload;
    }

    // Sends a packet and returns the reply; "<no reply>" when none came.
    std::string ask(std::string_view payload, int timeout_ms = 3000) {
        send_raw(sim::gdb::frame(payload));
        if (!no_ack) {
            auto ack = read_byte(timeout_ms);
            if (!ack || *ack != '+') return "<no ack>";
        }
        return read_packet(timeout_ms).value_or("<no reply>");
    }

    bool no_ack = false;

private:
    int fd_ = -1;
};
