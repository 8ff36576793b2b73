/*
 * Serves the latest published snapshot of a run over HTTP on the loopback interface and streams
 * changes to open pages. The run loop hands snapshots to publish(), which turns them into JSON and
 * stores both under one mutex with a new version number; request handlers on the server's threads
 * copy what they need under that mutex and send it after unlocking. Event streams sleep on a
 * condition variable until the version differs from the one they last sent. The watcher count and
 * the last push time are atomics outside the lock, so wants_update() never contends with a
 * handler.
 */
#include "sim/view/view_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "sim/view/page.h"

namespace sim::view {

namespace {

// Steady clock, so that a change of the wall clock cannot stall or rush the pushes; only
// differences between two readings mean anything.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Two lowercase digits per byte, high nibble first: {0x3C, 0x02} gives "3c02", and no bytes give
// "".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Signals that end the wait after a run: blocked in the server's threads so
// that they always reach the thread that waits for them.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Leaves out frame_png and summary_json, which have endpoints of their own. dump() throws on a
// string that is not valid UTF-8.
std::string to_json(const Snapshot& s) {
    using nlohmann::json;
    json j;
    j["state"] = s.state;
    j["time_s"] = s.time_s;
    j["cycles"] = s.cycles;
    j["frames"] = s.frames;
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", unsigned(s.pc));
    j["pc"] = pc;
    j["function"] = s.function;
    j["primask"] = s.primask;
    j["stop_reason"] = s.stop_reason;
    j["stop_detail"] = s.stop_detail;
    j["frame"] = hex(s.frame);
    // Made an array explicitly: a default json value would be written as null, not [], when there
    // are no lines.
    json lines = json::array();
    for (bool b : s.line_current) lines.push_back(b ? 1 : 0);
    j["line_current"] = lines;
    json fid = json::array();
    for (const auto& f : s.fidelity) fid.push_back({f.once, f.multiple, f.missed});
    j["fidelity"] = fid;
    j["i2c"] = s.i2c;
    json rates = json::array();
    for (const auto& r : s.pb0) rates.push_back({{"start_s", r.start_s}, {"hz", r.hz}, {"duty", r.duty}});
    j["pb0"] = rates;
    j["window"] = {s.window_start_s, s.window_end_s};
    json pins = json::array();
    for (const auto& p : s.pins) {
        json edges = json::array();
        for (const auto& [t, level] : p.edges) edges.push_back({t, level ? 1 : 0});
        pins.push_back({{"name", p.name}, {"initial", p.initial ? 1 : 0}, {"edges", edges}});
    }
    j["pins"] = pins;
    return j.dump();
}

// The mutex guards snapshot, snapshot_json, version and closing; a change to version or closing
// must be followed by a notify on changed.
struct Server::Impl {
    httplib::Server http;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    Snapshot snapshot;
    // Built from a default snapshot, so /state.json has a body even before the first publish().
    std::string snapshot_json = to_json(Snapshot{});
    std::uint64_t version = 0;
    bool closing = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()), options_(options) {
    auto& http = impl_->http;
    Impl* impl = impl_.get();

    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    // Each of these gives one part of the latest snapshot, or 404 with a
    // reason while that part is empty.
    struct Part {
        const char* path;
        const char* type;
        const char* missing;
        std::string (*get)(const Impl&);
    };
    // Static because the handlers keep references to these entries long after the constructor has
    // returned.
    static const Part kParts[] = {
        {"/state.json", "application/json", "", [](const Impl& i) { return i.snapshot_json; }},
        {"/frame.png", "image/png", "no frame buffer in this image\n",
         [](const Impl& i) { return std::string(i.snapshot.frame_png.begin(), i.snapshot.frame_png.end()); }},
        {"/frame.raw", "application/octet-stream", "no frame buffer in this image\n",
         [](const Impl& i) { return std::string(i.snapshot.frame.begin(), i.snapshot.frame.end()); }},
        {"/summary.json", "application/json", "no summary yet\n", [](const Impl& i) { return i.snapshot.summary_json; }},
    };
    for (const Part& part : kParts)
        http.Get(part.path, [impl, &part](const httplib::Request&, httplib::Response& res) {
            std::string body;
            {
                std::lock_guard lock(impl->mutex);
                body = part.get(*impl);
            }
            if (body.empty()) {
                res.status = 404;
                res.set_content(part.missing, "text/plain");
                return;
            }
            res.set_content(body, part.type);
            res.set_header("Cache-Control", "no-store");
        });
    // Server-Sent Events: the state whenever publish() changed it; a
    // comment line every second keeps the connection checked.
    http.Get("/events", [this, impl](const httplib::Request&, httplib::Response& res) {
        // Paired with the release callback below, which takes the count back when the stream's
        // response is done with.
        watchers_.fetch_add(1);
        // All ones differs from the starting version 0, so a new stream sends the current state at
        // once. Shared because the value must last from one provider call to the next.
        auto sent = std::make_shared<std::uint64_t>(~std::uint64_t{0});
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [impl, sent](std::size_t, httplib::DataSink& sink) {
                std::string message;
                {
                    std::unique_lock lock(impl->mutex);
                    // The predicate also catches a publish() made between two calls. Publishes in
                    // between collapse: with 3 sent and version now 6, one message goes out and 6
                    // is recorded.
                    impl->changed.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return impl->closing || impl->version != *sent; });
                    if (impl->closing) return false;
                    if (impl->version != *sent) {
                        // The compact dump has no raw line breaks, so the state fits one data
                        // line; the blank line ends the event.
                        message = "data: " + impl->snapshot_json + "\n\n";
                        *sent = impl->version;
                    } else {
                        message = ": alive\n\n";
                    }
                }
                // Written after the lock is released, so a slow page does not hold up publish().
                return sink.write(message.data(), message.size());
            },
            [this](bool) { watchers_.fetch_sub(1); });
    });

    // The accept loop looks for stop() this often: a short run does not wait
    // long for its view to close.
    http.set_idle_interval(0, 20'000);
    // The server's threads never take the stop signals (see stop_signals).
    sigset_t block = stop_signals(), old;
    // A new thread inherits its creator's mask, so the signals are blocked here just until the
    // server thread exists, and the caller's mask is put back on both ways out.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (options.port == 0) {
        port_ = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", options.port)) {
        port_ = options.port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw std::runtime_error("--serve: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    }
    impl_->thread = std::thread([impl] { impl->http.listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // stop() is ignored until the accept loop runs: wait for it, so that a
    // server closed right away does not keep its thread for ever.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Closing is set under the lock so that no stream can miss it between its check and its sleep. The
// notify lets waiting streams end without sitting out their second, and the join must come before
// impl_ is freed, since the thread uses it.
Server::~Server() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->changed.notify_all();
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool Server::wants_update() const {
    if (watchers_.load(std::memory_order_relaxed) == 0) return false;
    // At 30 Hz the gap is about 33.3 ms. The limit lives only here: publish() itself pushes
    // whenever it is called.
    const double min_gap_ns = 1e9 / options_.max_rate_hz;
    return double(now_ns() - last_push_ns_.load(std::memory_order_relaxed)) >= min_gap_ns;
}

void Server::publish(Snapshot s) {
    // Converted before locking, so handlers wait only for two moves and an increment, and a throw
    // leaves the previous state in place.
    std::string j = to_json(s);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->snapshot = std::move(s);
        impl_->snapshot_json = std::move(j);
        ++impl_->version;
    }
    last_push_ns_.store(now_ns(), std::memory_order_relaxed);
    impl_->changed.notify_all();
}

int Server::wait_for_stop_signal() {
    sigset_t set = stop_signals(), old;
    // sigwait() needs the signals blocked in the calling thread; otherwise their usual action
    // could end the process first.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int sig = 0;
    sigwait(&set, &sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sig;
}

}  // namespace sim::view
