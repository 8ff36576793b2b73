#include "sim/view/http_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sim::view {

using Clock = std::chrono::steady_clock;

// How often a wait on a socket looks at close() and at a request to give way.
constexpr std::chrono::milliseconds kTick{40};

// One per connection thread: whether its connection waits idle for a
// request (and since when), and whether the pool asked it to give way.
struct Slot {
    std::atomic<bool> idle{false};
    std::atomic<std::int64_t> idle_since{0};
    std::atomic<bool> give_way{false};
};

namespace {

thread_local Slot* t_slot = nullptr;
thread_local bool t_refuse = false;       // answer 503 and close, without reading
thread_local bool t_close_after = false;  // set by a handler through close_after_reply()

std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }

// A short reply written straight to the socket, best effort and without
// waiting: for a connection the server will not serve.
void send_plain(int fd, int status, const char* reason, const char* text) {
    char reply[512];
    const int n = std::snprintf(reply, sizeof reply,
                                "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                                "Connection: close\r\n\r\n%s",
                                status, reason, std::strlen(text), text);
    if (n > 0) (void)!::send(fd, reply, std::size_t(std::min<int>(n, sizeof reply - 1)), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool ends_head(const std::string& s, std::size_t& end) {
    const std::size_t crlf = s.find("\r\n\r\n");
    const std::size_t lf = s.find("\n\n");
    const std::size_t at = std::min(crlf == std::string::npos ? crlf : crlf + 4, lf == std::string::npos ? lf : lf + 2);
    if (at == std::string::npos) return false;
    end = at;
    return true;
}

// Whether a header line names a header the view never honours: a part of
// a reply (Range, If-Range).
bool dropped_header(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return name == "range" || name == "if-range";
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection as httplib reads and writes it: the head of each request
// read whole beforehand (read_head), then given to httplib byte by byte;
// writes wait for the socket with a time-out and an eye on close().
class GuardedStream : public httplib::Stream {
public:
    enum class Head { Ok, Ended, TooLarge };

    GuardedStream(int fd, const GuardLimits& limits, const std::atomic<bool>& closing, Slot& slot)
        : fd_(fd), limits_(limits), closing_(closing), slot_(slot) {}

    Head read_head();

    bool is_readable() const override { return given_ < head_end_; }
    bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + limits_.write_timeout, false); }
    ssize_t read(char* ptr, std::size_t size) override {
        // Only the head: a request that has a body was refused before its body.
        const std::size_t n = std::min(size, head_end_ - given_);
        std::memcpy(ptr, buf_.data() + given_, n);
        given_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    bool failed() const { return failed_; }

private:
    // Waits until the socket is ready for `events`, the deadline passes, the
    // server closes, or (if `idle`) the pool asks this connection to give way.
    bool wait_for(short events, Clock::time_point deadline, bool idle) const {
        for (;;) {
            if (closing_.load() || (idle && slot_.give_way.load())) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, int(std::min(left, kTick).count()));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    void drop_headers();

    int fd_;
    const GuardLimits& limits_;
    const std::atomic<bool>& closing_;
    Slot& slot_;
    std::string buf_;
    std::size_t head_end_ = 0, given_ = 0;
    bool failed_ = false;
};

GuardedStream::Head GuardedStream::read_head() {
    buf_.erase(0, head_end_);
    head_end_ = given_ = 0;
    slot_.idle_since.store(ticks_now());
    slot_.idle.store(buf_.empty());
    Clock::time_point deadline = Clock::now() + (buf_.empty() ? limits_.idle_timeout : limits_.head_timeout);
    std::size_t end = 0;
    while (!ends_head(buf_, end)) {
        if (buf_.size() > limits_.max_head_bytes) return Head::TooLarge;
        if (!wait_for(POLLIN, deadline, buf_.empty())) return Head::Ended;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Head::Ended;
        if (buf_.empty()) {  // the request has begun: from now on one deadline for its head
            slot_.idle.store(false);
            deadline = Clock::now() + limits_.head_timeout;
        }
        buf_.append(chunk, std::size_t(n));
    }
    slot_.idle.store(false);
    if (end > limits_.max_head_bytes || std::size_t(std::count(buf_.begin(), buf_.begin() + std::ptrdiff_t(end), '\n')) >
                                            limits_.max_header_lines + 2)
        return Head::TooLarge;
    head_end_ = end;
    drop_headers();
    return Head::Ok;
}

void GuardedStream::drop_headers() {
    std::string head;
    std::size_t at = 0;
    while (at < head_end_) {
        std::size_t nl = buf_.find('\n', at);
        nl = nl == std::string::npos || nl >= head_end_ ? head_end_ : nl + 1;
        const std::string_view line(buf_.data() + at, nl - at);
        if (!dropped_header(line)) head.append(line);
        at = nl;
    }
    buf_.replace(0, head_end_, head);
    head_end_ = head.size();
}

ssize_t GuardedStream::write(const char* ptr, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !failed_) {
        const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(POLLOUT, Clock::now() + limits_.write_timeout, false)) failed_ = true;
        } else {
            failed_ = true;
        }
    }
    return failed_ ? -1 : ssize_t(size);
}

}  // namespace

// The connections' threads: one per connection up to the cap, and a short
// queue of accepted connections behind them. When every thread is busy, a
// new connection asks the longest idle one to give way; when the queue is
// full, its oldest entry is answered 503 and closed.
struct GuardedServer::Pool : httplib::TaskQueue {
    explicit Pool(const GuardLimits& limits) : limits(limits), slots(limits.max_connections) {
        for (unsigned i = 0; i < limits.max_connections; ++i) threads.emplace_back([this, i] { work(slots[i]); });
    }

    void enqueue(std::function<void()> fn) override {
        std::function<void()> refused;
        {
            std::lock_guard lock(mutex);
            if (busy == slots.size()) ask_idle_to_give_way();
            if (queue.size() >= limits.max_waiting) {
                refused = std::move(queue.front());
                queue.pop_front();
            }
            queue.push_back(std::move(fn));
        }
        wake.notify_one();
        if (refused) refuse(refused);
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
        for (auto& fn : queue) refuse(fn);
        queue.clear();
    }

private:
    static void refuse(std::function<void()>& fn) {
        t_refuse = true;
        fn();
        t_refuse = false;
    }

    void ask_idle_to_give_way() {
        Slot* oldest = nullptr;
        for (Slot& s : slots)
            if (s.idle.load() && !s.give_way.load() && (!oldest || s.idle_since.load() < oldest->idle_since.load()))
                oldest = &s;
        if (oldest) oldest->give_way.store(true);
    }

    void work(Slot& slot) {
        t_slot = &slot;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                fn = std::move(queue.front());
                queue.pop_front();
                ++busy;
                slot.give_way.store(false);
            }
            fn();
            std::lock_guard lock(mutex);
            --busy;
        }
    }

    const GuardLimits limits;
    std::vector<Slot> slots;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t busy = 0;
    bool stopping = false;
};

GuardedServer::GuardedServer(GuardLimits limits) : limits_(limits) {
    new_task_queue = [this] { return new Pool(limits_); };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::close_after_reply() { t_close_after = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (t_refuse || closing_.load() || !t_slot) {
        send_plain(sock, 503, "Service Unavailable", "too many connections\n");
    } else {
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        serve_connection(sock, *t_slot);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void GuardedServer::serve_connection(socket_t sock, Slot& slot) {
    GuardedStream stream(sock, limits_, closing_, slot);
    for (unsigned n = 1; n <= limits_.max_requests_per_connection; ++n) {
        const GuardedStream::Head head = stream.read_head();
        if (head == GuardedStream::Head::TooLarge)
            send_plain(sock, 431, "Request Header Fields Too Large", "the request's head is too large\n");
        if (head != GuardedStream::Head::Ok) return;
        bool closed = false;
        t_close_after = false;
        bool served = false;
        try {
            served = process_request(stream, n == limits_.max_requests_per_connection, closed, nullptr);
        } catch (...) {
            // A reply that could not be made ends its connection, never the run.
        }
        if (!served || closed || t_close_after || stream.failed() || closing_.load()) return;
    }
}

}  // namespace sim::view
