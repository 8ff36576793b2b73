// A live view of a run in the browser: a small web page served on the
// loopback interface that shows the frame buffer as it fills, the capture
// fidelity of each line, the run's state, the I2C transfers, the PB0 clock
// rates and the last milliseconds of the camera and bus pins, with buttons
// that pause, resume and step the run and save the frame.
//
//   sim::view::Server view({.port = 0});          // 0 picks a free port
//   std::cerr << "view: " << view.address() << "\n";
//   ... in the run loop, cheaply:
//   if (view.wants_update()) view.publish(make_snapshot());
//
// The page (page.html, compiled in) gets the state as JSON from /state.json
// when it opens and then as Server-Sent Events from /events, at most 30 a
// second. /frame.png, /frame.raw and /summary.json give what --out-png,
// --out-raw and --json would give at that moment: a request for them while
// the run goes on asks the run for a fresh snapshot and waits a moment for
// it, so they follow the run whether a page is open or not. POST
// /control/pause, /control/resume, /control/step (one frame) and /save.png
// are the page's buttons. The server answers from its own threads (see
// http_guard.h for its limits); publish() only swaps in a new snapshot under
// a lock, and wants_update() is two atomic loads while nobody asks, so a run
// that nobody watches costs nothing measurable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::view {

// What the page shows at one moment of the run.
struct Snapshot {
    std::string state = "running";  // "running", "paused" (by the page), "halted" (by gdb), "ended"
    double time_s = 0;
    std::uint64_t cycles = 0;
    unsigned frames = 0;
    std::uint32_t pc = 0;
    std::string function;
    bool primask = false;
    std::string stop_reason, stop_detail;

    std::vector<std::uint8_t> frame;  // the frame buffer (empty if the image has none)
    // Per line of the frame buffer: true if the current capture wrote it,
    // false if it still holds the previous frame (or the RAM's start value).
    std::vector<bool> line_current;
    // Per camera line of the newest frame: bytes taken once, twice or more,
    // missed (all zero for a line not sent yet).
    struct LineFidelity {
        std::uint32_t once = 0, multiple = 0, missed = 0;
    };
    std::vector<LineFidelity> fidelity;

    std::vector<std::string> i2c;  // one line per transfer
    struct Rate {
        double start_s = 0, hz = 0, duty = 0;
    };
    std::vector<Rate> pb0;

    // The last milliseconds of some pins: level at window_start_s, then edges.
    struct Pin {
        std::string name;
        bool initial = false;
        std::vector<std::pair<double, bool>> edges;  // (time in s, new level)
    };
    double window_start_s = 0, window_end_s = 0;
    std::vector<Pin> pins;

    // Whether the page's pause and step buttons work now (publish() sets it).
    bool controls = false;

    std::string summary_json;  // what --json would hold now ("" if not made)
    std::vector<std::uint8_t> frame_png;  // what --out-png would hold now
};

// The snapshot as the page's JSON (the frame as hex).
std::string to_json(const Snapshot& s);

struct ServerOptions {
    int port = 0;               // 0: the system picks a free port
    double max_rate_hz = 30;    // pushes to the page at most this often
    unsigned max_event_streams = 8;  // open /events at once; more get 503
};

class Server {
public:
    // Binds 127.0.0.1:port and starts answering; throws std::runtime_error
    // when the port cannot be bound.
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string address() const;  // "http://127.0.0.1:PORT/"

    // True when a page is open and the last push is older than the rate
    // allows, or when a request waits for a fresh state. Two atomic loads
    // while nobody watches.
    bool wants_update() const;
    bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }
    // Replaces the state that the endpoints give and pushes it to open pages.
    void publish(Snapshot s);

    // The page's pause, resume and step buttons, for a run loop that can
    // honour them (not under gdb, which has its own); refused otherwise.
    void enable_controls(bool on) { controls_.store(on); }
    // Between two slices of the run, with the frames captured so far: true
    // when the run must pause here (the page paused it, or a step of one
    // frame has reached its frame's end).
    bool should_pause(unsigned frames);
    // Blocks while paused, until resumed or stepped, or until `give_up()`
    // (looked at every few tens of milliseconds) says the run must end.
    void wait_while_paused(const std::function<bool()>& give_up);

    // After the run: blocks until SIGINT or SIGTERM arrives and returns it,
    // so the page keeps showing the final state until the user stops it;
    // returns at once when `already()` says one has come since the run.
    static int wait_for_stop_signal(const std::function<bool()>& already = {});

private:
    struct Impl;
    void add_parts();
    void add_events();
    void add_controls();
    void add_guards();
    void listen();

    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    ServerOptions options_;
    std::atomic<int> watchers_{0};
    std::atomic<bool> wanted_{false};   // a request waits for a fresh snapshot
    std::atomic<bool> controls_{false};
    std::atomic<std::int64_t> last_push_ns_{0};
};

}  // namespace sim::view
