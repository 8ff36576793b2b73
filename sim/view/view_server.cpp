#include "sim/view/view_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sim/view/http_guard.h"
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
    sigaddset(&set, SIGHUP);  // a closed terminal ends the page as SIGTERM does
    return set;
}

}  // namespace

std::string to_json(const Snapshot& s) {
    using nlohmann::json;
    json j;
    j["state"] = s.state;
    // The page labels what its source gives: this simulator has the board's
    // own time and counts frames (a board's gdb server gives grabs and the
    // wall clock's time: tools/view_server.py).
    j["source"] = "tessmere-sim";
    j["clock"] = "board";
    j["count"] = "frames";
    j["controls"] = s.controls;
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

struct Server::Impl {
    GuardedServer http;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    Snapshot snapshot;
    std::string snapshot_json = to_json(Snapshot{});
    std::uint64_t version = 0;
    bool closing = false;
    // The page's buttons: paused, and the frame count a step runs to.
    bool paused = false;
    std::optional<unsigned> step_to;

    // Waits (under `lock`) a moment for a snapshot newer than `seen` while
    // the run goes on, so that an endpoint answers with the run's present.
    void wait_for_fresh(std::unique_lock<std::mutex>& lock, std::atomic<bool>& wanted) {
        if (snapshot.state != "running") return;
        const std::uint64_t seen = version;
        wanted.store(true);
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return closing || version != seen; });
    }
};

namespace {

// The names a page of this server may be reached by: the loopback
// addresses with the server's port. Any other Host is a name that some
// other site made point here (DNS rebinding) and is refused.
bool own_host(std::string_view host, int port) {
    const std::string p = ":" + std::to_string(port);
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

// A refusal before routing, or nullopt: a foreign Host or Origin, or a
// body, which no endpoint takes (refused unread, so the connection closes).
struct Refusal {
    int status;
    const char* text;
};
std::optional<Refusal> refusal_of(const httplib::Request& req, int port) {
    if (!own_host(req.get_header_value("Host"), port)) return Refusal{421, "this server answers to 127.0.0.1, localhost and [::1] only\n"};
    const std::string origin = req.get_header_value("Origin");
    if (req.has_header("Origin") && !(origin.rfind("http://", 0) == 0 && own_host(origin.substr(7), port)))
        return Refusal{403, "requests from other sites are refused\n"};
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (req.method == "POST" && !site.empty() && site != "same-origin" && site != "none")
        return Refusal{403, "requests from other sites are refused\n"};
    if (req.has_header("Transfer-Encoding") || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
        GuardedServer::close_after_reply();
        return Refusal{413, "this server takes no request body\n"};
    }
    return std::nullopt;
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()), options_(options) {
    impl_->http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    add_parts();
    add_events();
    add_controls();
    add_guards();
    listen();
}

// Each of these gives one part of the latest snapshot, or 404 with a
// reason while that part is empty.
void Server::add_parts() {
    struct Part {
        const char* path;
        const char* type;
        const char* missing;
        std::string (*get)(const Impl&);
    };
    static const Part kParts[] = {
        {"/state.json", "application/json", "", [](const Impl& i) { return i.snapshot_json; }},
        {"/frame.png", "image/png", "no frame buffer in this image\n",
         [](const Impl& i) { return std::string(i.snapshot.frame_png.begin(), i.snapshot.frame_png.end()); }},
        {"/frame.raw", "application/octet-stream", "no frame buffer in this image\n",
         [](const Impl& i) { return std::string(i.snapshot.frame.begin(), i.snapshot.frame.end()); }},
        {"/summary.json", "application/json", "no summary yet\n", [](const Impl& i) { return i.snapshot.summary_json; }},
    };
    Impl* impl = impl_.get();
    for (const Part& part : kParts)
        impl->http.Get(part.path, [this, impl, &part](const httplib::Request&, httplib::Response& res) {
            std::string body;
            {
                std::unique_lock lock(impl->mutex);
                impl->wait_for_fresh(lock, wanted_);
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
}

// Server-Sent Events: the state whenever publish() changed it; a comment
// line every second keeps the connection checked. At most
// max_event_streams at once, so that open pages never take every thread.
void Server::add_events() {
    Impl* impl = impl_.get();
    impl->http.Get("/events", [this, impl](const httplib::Request&, httplib::Response& res) {
        if (watchers_.fetch_add(1) >= int(options_.max_event_streams)) {
            watchers_.fetch_sub(1);
            res.status = 503;
            res.set_content("too many pages follow this run\n", "text/plain");
            return;
        }
        auto sent = std::make_shared<std::uint64_t>(~std::uint64_t{0});
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [impl, sent](std::size_t, httplib::DataSink& sink) {
                std::string message;
                {
                    std::unique_lock lock(impl->mutex);
                    impl->changed.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return impl->closing || impl->version != *sent; });
                    if (impl->closing) return false;
                    if (impl->version != *sent) {
                        message = "data: " + impl->snapshot_json + "\n\n";
                        *sent = impl->version;
                    } else {
                        message = ": alive\n\n";
                    }
                }
                return sink.write(message.data(), message.size());
            },
            [this](bool) { watchers_.fetch_sub(1); });
    });
}

// The page's buttons. They change the run, so besides the Host check of
// every request they are refused from any other origin (add_guards).
void Server::add_controls() {
    Impl* impl = impl_.get();
    auto control = [this, impl](void (*act)(Impl&)) {
        return [this, impl, act](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(impl->mutex);
            if (!controls_.load() || impl->snapshot.state == "ended") {
                res.status = 409;
                res.set_content(impl->snapshot.state == "ended" ? "the run has ended\n"
                                                                : "this run is not controlled from the page\n",
                                "text/plain");
                return;
            }
            act(*impl);
            impl->changed.notify_all();
            res.set_content(impl->paused ? "paused\n" : "running\n", "text/plain");
        };
    };
    impl->http.Post("/control/pause", control([](Impl& i) { i.paused = true; }));
    impl->http.Post("/control/resume", control([](Impl& i) {
        i.paused = false;
        i.step_to.reset();
    }));
    // One frame on: from a pause, to the end of the next frame, then paused
    // again; while running, a pause at the next frame's end.
    impl->http.Post("/control/step", control([](Impl& i) {
        i.step_to = i.snapshot.frames + 1;
        i.paused = true;
    }));
    impl->http.Post("/save.png", [impl](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl->mutex);
        const auto& png = impl->snapshot.frame_png;
        if (png.empty()) {
            res.status = 404;
            res.set_content("no frame buffer in this image\n", "text/plain");
            return;
        }
        res.set_content(std::string(png.begin(), png.end()), "image/png");
        res.set_header("Content-Disposition",
                       "attachment; filename=\"tessmere-frame-" + std::to_string(impl->snapshot.frames) + ".png\"");
        res.set_header("Cache-Control", "no-store");
    });
}

// Before routing: the Host and Origin checks and the refusal of bodies;
// an exception in a handler gives a bare 500 (never its text).
void Server::add_guards() {
    auto& http = impl_->http;
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<Refusal> r = refusal_of(req, port_);
        if (!r) return httplib::Server::HandlerResponse::Unhandled;
        res.status = r->status;
        res.set_content(r->text, "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });
    // No endpoint takes a body; this holds even if a refusal above were missed.
    http.set_payload_max_length(0);
}

void Server::listen() {
    auto& http = impl_->http;
    Impl* impl = impl_.get();
    // The accept loop looks for stop() this often: a short run does not wait
    // long for its view to close.
    http.set_idle_interval(0, 20'000);
    // cpp-httplib's default sets SO_REUSEPORT, which lets a second process
    // bind the same port and take a share of its connections: a busy port
    // must be refused instead. SO_REUSEADDR alone still allows a quick
    // restart on a port whose old connections linger in TIME_WAIT.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // The server's threads never take the stop signals (see stop_signals).
    sigset_t block = stop_signals(), old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (options_.port == 0) {
        port_ = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", options_.port)) {
        port_ = options_.port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                 (error ? std::string(": ") + std::strerror(error) : std::string()));
    }
    impl_->thread = std::thread([impl] { impl->http.listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // stop() is ignored until the accept loop runs: wait for it, so that a
    // server closed right away does not keep its thread for ever.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

Server::~Server() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->changed.notify_all();
    impl_->http.close_connections();
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool Server::wants_update() const {
    if (wanted_.load(std::memory_order_relaxed)) return true;
    if (watchers_.load(std::memory_order_relaxed) == 0) return false;
    const double min_gap_ns = 1e9 / options_.max_rate_hz;
    return double(now_ns() - last_push_ns_.load(std::memory_order_relaxed)) >= min_gap_ns;
}

void Server::publish(Snapshot s) {
    s.controls = controls_.load() && s.state != "ended";
    std::string j = to_json(s);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->snapshot = std::move(s);
        impl_->snapshot_json = std::move(j);
        ++impl_->version;
        wanted_.store(false);
    }
    last_push_ns_.store(now_ns(), std::memory_order_relaxed);
    impl_->changed.notify_all();
}

bool Server::should_pause(unsigned frames) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->paused) return false;
    if (impl_->step_to && frames < *impl_->step_to) return false;
    impl_->step_to.reset();
    return true;
}

void Server::wait_while_paused(const std::function<bool()>& give_up) {
    std::unique_lock lock(impl_->mutex);
    while (impl_->paused && !impl_->step_to && !impl_->closing && !give_up())
        impl_->changed.wait_for(lock, std::chrono::milliseconds(40));
}

int Server::wait_for_stop_signal(const std::function<bool()>& already) {
    sigset_t set = stop_signals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int sig = 0;
    // A signal that came before the block was handled already; one that
    // comes after it waits, blocked, for sigwait.
    if (!already || !already()) sigwait(&set, &sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sig;
}

}  // namespace sim::view
