"""The live view's page (sim/view/page.html, the one tessmere-sim --serve
shows) served from Python, for frames that come from elsewhere: a real board
or any gdb server, polled by tools/grab-frame --serve.

The endpoints are those of tessmere-sim: / (the page), /state.json,
/events (Server-Sent Events), /frame.png, /frame.raw and /summary.json.
The server listens on 127.0.0.1 only."""
import http.server
import json
import os
import threading
import time

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "view", "page.html")


def state_json(raw, grabs, source, started, status="running", detail=""):
    """The page's state for a grabbed frame: what a board can tell (the
    frame, how many grabs), labelled as such: the gdb server's address as
    the source, the wall clock's time since the view started (a gdb server
    gives no board time), grabs rather than frames; the simulator's own
    fields (PC, PRIMASK, cycles, pins, bus) stay empty."""
    return json.dumps({
        "state": status, "time_s": time.monotonic() - started, "cycles": 0, "frames": grabs,
        "source": f"gdb server {source}" if source else "", "clock": "wall", "count": "grabs", "controls": False,
        "pc": "", "function": "", "primask": None, "stop_reason": "", "stop_detail": detail,
        "frame": raw.hex() if raw else "", "line_current": [], "fidelity": [], "i2c": [], "pb0": [],
        "window": [0, 0], "pins": [],
    })


class View:
    def __init__(self, port):
        self.lock = threading.Condition()
        self.version = 0
        self.state = state_json(b"", 0, "", time.monotonic(), "connecting")
        self.raw = b""
        self.png = b""
        self.summary = "{}"
        with open(PAGE, "rb") as f:
            page = f.read()
        view = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # A client that sends nothing, or reads nothing, for this long is
            # let go (each connection has a thread of its own here).
            timeout = 5

            def log_message(self, *args):
                pass

            def reply(self, body, kind, status=200):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def own_host(self):
                """Only the loopback names with this port: another name is a
                site that made its name point here (DNS rebinding)."""
                host = (self.headers.get("Host") or "").lower()
                if host in (f"127.0.0.1:{view.port}", f"localhost:{view.port}", f"[::1]:{view.port}"):
                    return True
                self.reply(b"this server answers to 127.0.0.1, localhost and [::1] only\n", "text/plain", 421)
                return False

            def do_POST(self):
                # A board's frames are grabbed, not run: no pause or step here.
                # The body is not read; the connection closes after the reply.
                self.close_connection = True
                if self.own_host():
                    self.reply(b"this view is not controlled from the page\n", "text/plain", 409)

            def do_GET(self):
                if not self.own_host():
                    return
                with view.lock:
                    state, raw, png, summary = view.state, view.raw, view.png, view.summary
                path = self.path.split("?", 1)[0]  # "/?once": the page's own query
                if path == "/":
                    self.reply(page, "text/html; charset=utf-8")
                elif path == "/state.json":
                    self.reply(state.encode(), "application/json")
                elif path == "/summary.json":
                    self.reply(summary.encode(), "application/json")
                elif path in ("/frame.raw", "/frame.png"):
                    body = raw if path == "/frame.raw" else png
                    if body:
                        self.reply(body, "application/octet-stream" if path == "/frame.raw" else "image/png")
                    else:
                        self.reply(b"no frame grabbed yet\n", "text/plain", 404)
                elif path == "/events":
                    self.events()
                else:
                    self.reply(b"not found\n", "text/plain", 404)

            def events(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                sent = -1
                try:
                    while True:
                        with view.lock:
                            view.lock.wait_for(lambda: view.version != sent, timeout=1.0)
                            message = f"data: {view.state}\n\n" if view.version != sent else ": alive\n\n"
                            sent = view.version
                        self.wfile.write(message.encode())
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}/"

    def publish(self, state, raw=b"", png=b"", summary=None):
        with self.lock:
            self.state = state
            if raw:
                self.raw, self.png = raw, png
            if summary is not None:
                self.summary = summary
            self.version += 1
            self.lock.notify_all()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
