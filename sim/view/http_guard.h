// cpp-httplib's server (Debian's 0.11) with the limits a page on the
// loopback interface still needs against a hostile local client, most of
// which the library does not have: it reads a request line and any number
// of header lines into memory, waits on a slow sender as long as each byte
// comes within its read time-out, queues connections without bound behind
// a fixed thread pool, and answers a Range header of thousands of ranges
// with a multipart body built in memory.
//
// GuardedServer keeps httplib's parsing, routing and replies, and takes
// over what happens on each connection before them:
//   - a request head (line and headers) is read whole, under a byte cap,
//     a line cap and one deadline for the whole head, before httplib sees
//     it; Range and If-Range headers are dropped (the view's replies are
//     small, and a part of one is of no use to anyone);
//   - a cap on connections: one thread each, a short queue behind them; a
//     connection that waits idle for its next request gives way to a new
//     one, and what the queue cannot take is answered 503 at once;
//   - every wait on a socket looks at close() every few tens of
//     milliseconds, so the server closes within a fraction of a second
//     whatever its clients do.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace sim::view {

struct Slot;

struct GuardLimits {
    unsigned max_connections = 24;     // served at once, one thread each
    unsigned max_waiting = 16;         // accepted and queued behind them
    std::size_t max_head_bytes = 16 * 1024;
    unsigned max_header_lines = 64;
    std::chrono::milliseconds head_timeout{5000};  // the whole head, from its first byte
    std::chrono::milliseconds idle_timeout{3000};  // waiting for a request to start
    std::chrono::milliseconds write_timeout{5000}; // without any progress
    unsigned max_requests_per_connection = 100;
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(GuardLimits limits = {});
    ~GuardedServer() override;

    // Every connection ends within a tick; call before stop().
    void close_connections() { closing_.store(true); }
    bool closing() const { return closing_.load(); }

    // For a handler: the connection it answers on is closed after this reply
    // (a request whose body is refused unread cannot be followed by another).
    static void close_after_reply();

private:
    struct Pool;
    bool process_and_close_socket(socket_t sock) override;
    void serve_connection(socket_t sock, Slot& slot);

    GuardLimits limits_;
    std::atomic<bool> closing_{false};
    std::shared_ptr<Pool> pool_;
};

}  // namespace sim::view
