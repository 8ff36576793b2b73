// A GDB remote serial protocol server for one Cortex-M target.
//
// Listens on 127.0.0.1 only (a debugger can read and write all of the
// target, so it is never offered to the network), serves one gdb at a
// time and turns its packets into calls of a Target. While the target runs
// a watcher thread reads the socket, so a Ctrl-C from gdb reaches
// Target::request_halt() at once.
//
//   sim::gdb::Server server(target, {.port = 3333});
//   std::fprintf(stderr, "gdb: target remote 127.0.0.1:%u\n", server.port());
//   auto end = server.serve_one();   // returns when gdb detaches, kills or hangs up
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "target.h"

namespace sim::gdb {

struct ServerOptions {
    std::uint16_t port = 0;  // 0: any free port (see Server::port())
    // Optional packet trace: each line is "<- payload" (from gdb) or
    // "-> payload" (to gdb).
    std::function<void(std::string_view)> log = nullptr;
    // Things the person at the simulator should know (a client turned away).
    std::function<void(std::string_view)> notice = nullptr;
};

enum class SessionEnd : std::uint8_t {
    Detached,      // gdb sent D: the target was told to detach()
    Killed,        // gdb sent k / vKill: the target was told to kill()
    Disconnected,  // gdb went away without a word: treated as a detach
    Stopped,       // Server::stop() was called
    Ended,         // the target's run is over (a stop with ends_session), and gdb was told
};

const char* to_string(SessionEnd end);

class Server {
public:
    // Binds 127.0.0.1:port and listens. Throws std::system_error when the
    // port cannot be had.
    Server(Target& target, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    // Waits for one client and serves it until the session ends. Another
    // client that connects meanwhile is turned away at once. May be called
    // again for the next client.
    SessionEnd serve_one();

    // From any thread: makes serve_one() return Stopped, stopping a running
    // target first.
    void stop();

    // A debugger is waiting to be served (between sessions: a target that
    // runs on after a detach stops for it).
    bool client_waiting() const;

private:
    class Session;
    Target& target_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // stop() writes here to wake serve_one()
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace sim::gdb
