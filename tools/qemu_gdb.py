"""QEMU's lm3s811evb with its gdb stub on a free loopback port.

    with QemuGdb("build/tessmere.elf") as q:
        subprocess.run(["gdb-multiarch", ..., "-ex", f"target remote {q.remote}"])

QEMU starts halted (-S) and is killed when the block ends, whatever
happens inside it. Used by tools/qemu-probe and by the board-tool tests.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

QEMU = "qemu-system-arm"
MACHINE = "lm3s811evb"


class ToolError(Exception):
    """A problem the user can fix: missing file or program, QEMU failing to start."""


def qemu_command(elf, port, extra=()):
    return [QEMU, "-M", MACHINE, "-display", "none", "-serial", "null", "-monitor", "none",
            "-kernel", elf, "-S", "-gdb", f"tcp:127.0.0.1:{port}", *extra]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on 127.0.0.1:port (read from the kernel's table,
    so QEMU's one gdb connection is not used up by the check)."""
    want = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            return any(line.split()[1] == want and line.split()[3] == "0A" for line in f)
    except OSError:
        return False


class QemuGdb:
    def __init__(self, elf, start_timeout=10.0, attempts=3):
        if not os.path.isfile(elf):
            raise ToolError(f"{elf}: no such firmware image (build it with `make firmware`)")
        if shutil.which(QEMU) is None:
            raise ToolError(f"{QEMU} is not installed (tools/setup.sh installs it)")
        self.elf, self.start_timeout, self.attempts = elf, start_timeout, attempts
        self.proc, self.port = None, None

    @property
    def remote(self):
        return f"127.0.0.1:{self.port}"

    def __enter__(self):
        last = ""
        for _ in range(self.attempts):
            self.port = free_port()
            log = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(qemu_command(self.elf, self.port), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)
            deadline = time.monotonic() + self.start_timeout
            while time.monotonic() < deadline and self.proc.poll() is None and not listening(self.port):
                time.sleep(0.02)
            if self.proc.poll() is None and listening(self.port):
                self._log = log
                return self
            self.stop()
            log.seek(0)
            last = log.read().decode(errors="replace").strip()
            log.close()
            if "in use" not in last and "Address already" not in last and last:
                break  # not a port race: trying again will not help
        raise ToolError(f"QEMU did not start its gdb stub: {last or 'time-out'}")

    def __exit__(self, *exc):
        self.stop()
        if getattr(self, "_log", None):
            self._log.close()
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
