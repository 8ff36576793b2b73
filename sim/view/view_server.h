// A live view of a run in the browser: a small web page served on the
// loopback interface that shows the frame buffer as it fills, the capture
// fidelity of each line, the run's state, the I2C transfers, the PB0 clock
// rates and the last milliseconds of the camera and bus pins.
//
//   sim::view::Server view({.port = 0});          // 0 picks a free port
//   std::cout << "view: " << view.address() << "\n";
//   ... in the run loop, cheaply:
//   if (view.wants_update()) view.publish(make_snapshot());
//
// The page (page.html, compiled in) gets the state as JSON from /state.json
// when it opens and then as Server-Sent Events from /events, at most 30 a
// second. /frame.png, /frame.raw and /summary.json give what --out-png,
// --out-raw and --json would give at that moment. The server answers from
// its own threads; publish() only swaps in a new snapshot under a lock, and
// wants_update() is one atomic load while no page is open, so a run that
// nobody watches costs nothing measurable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::view {

// What the page shows at one moment of the run.
struct Snapshot {
    std::string state = "running";  // "running", "stopped" (under gdb), "ended"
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

    std::string summary_json;  // what --json would hold now ("" if not made)
    std::vector<std::uint8_t> frame_png;  // what --out-png would hold now
};

// The snapshot as the page's JSON (the frame as hex).
std::string to_json(const Snapshot& s);

struct ServerOptions {
    int port = 0;               // 0: the system picks a free port
    double max_rate_hz = 30;    // pushes to the page at most this often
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
    // allows. One atomic load while nobody watches.
    bool wants_update() const;
    bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }
    // Replaces the state that the endpoints give and pushes it to open pages.
    void publish(Snapshot s);

    // After the run: blocks until SIGINT or SIGTERM arrives and returns it,
    // so the page keeps showing the final state until the user stops it.
    static int wait_for_stop_signal();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    ServerOptions options_;
    std::atomic<int> watchers_{0};
    std::atomic<std::int64_t> last_push_ns_{0};
};

}  // namespace sim::view
