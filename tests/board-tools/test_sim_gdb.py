"""gdb-multiarch and tools/grab-frame against `tessmere-sim run --gdb`: the
simulator's debug session as a user has it. Skipped until the simulator is
built with --gdb."""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from common import ELF, SIM, TOOLS, need_firmware, read_png, read_summary, tool


def sim_has_gdb():
    if not os.access(SIM, os.X_OK) or shutil.which("gdb-multiarch") is None:
        return False
    r = subprocess.run([SIM, "run", "--help"], capture_output=True, text=True, timeout=30)
    return "--gdb" in r.stdout


@unittest.skipUnless(sim_has_gdb(), "tessmere-sim with --gdb, or gdb-multiarch, is not there")
class SimGdbTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        self.tmp = tempfile.mkdtemp(prefix="sim-gdb-test-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def start_sim(self, *extra):
        """Starts the simulator's gdb server on a free port; returns host:port
        (said on standard error, whatever else the run prints)."""
        self.sim = subprocess.Popen([SIM, "run", ELF, "--gdb", "0", *extra], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_sim)
        ready, _, _ = select.select([self.sim.stderr], [], [], 20)
        self.assertTrue(ready, "the simulator printed no gdb port")
        line = self.sim.stderr.readline()
        m = re.search(r"^gdb: target remote (127\.0\.0\.1:\d+)$", line)
        self.assertTrue(m, f"no 'gdb: target remote 127.0.0.1:PORT' in {line!r}")
        return m.group(1)

    def stop_sim(self):
        if self.sim.poll() is None:
            self.sim.kill()
        self.sim.communicate(timeout=10)

    def sim_exits(self, timeout=20):
        out, err = self.sim.communicate(timeout=timeout)
        return self.sim.returncode, out, err

    def gdb(self, remote, commands, timeout=120):
        """gdb in batch mode with make gdb's settings (tools/gdb-session.gdb)."""
        script = os.path.join(self.tmp, "session.gdb")
        with open(script, "w") as f:
            f.write("set pagination off\nset confirm off\n")
            f.write(f"target remote {remote}\n")
            f.write(commands)
        r = subprocess.run(["gdb-multiarch", "--batch", "-nx", "-x", os.path.join(TOOLS, "gdb-session.gdb"),
                            "-x", script, ELF], capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return r.stdout + r.stderr

    def value(self, out, key):
        m = re.search(key + r"=(\S+)", out)
        self.assertTrue(m, f"{key} missing from gdb's output:\n{out}")
        return m.group(1)

    def test_break_in_capture_read_primask_step_and_read_the_frame(self):
        remote = self.start_sim()
        pic = lambda name: (f"dump binary memory {self.tmp}/{name} &Camera_Picture "
                            "((char*)&Camera_Picture) + sizeof(Camera_Picture)\n")
        out = self.gdb(remote,
                       "break Camera_Capture\n"
                       "continue\n"
                       "printf \"BREAK_PC=%x\\n\", $pc\n"
                       "printf \"PRIMASK=%d\\n\", $primask\n"
                       "stepi\n"
                       "printf \"STEP_PC=%x\\n\", $pc\n"
                       "info symbol $pc\n"
                       "printf \"PRIMASK_AFTER_STEP=%d\\n\", $primask\n"
                       + pic("first.raw") +
                       "delete\n"
                       "break EnableInterrupts\n"
                       "continue\n"
                       "finish\n"
                       "printf \"PRIMASK_AFTER_ENABLE=%d\\n\", $primask\n"
                       + pic("frame.raw") +
                       "kill\n")
        self.assertEqual(int(self.value(out, "PRIMASK")), 1, out)
        self.assertEqual(int(self.value(out, "PRIMASK_AFTER_STEP")), 1)
        self.assertNotEqual(self.value(out, "STEP_PC"), self.value(out, "BREAK_PC"))
        self.assertRegex(out, r"Camera_Capture(\(\))? \+ \d+ in section \.text")
        self.assertRegex(out, r"Breakpoint 2, .*EnableInterrupts")
        self.assertEqual(int(self.value(out, "PRIMASK_AFTER_ENABLE")), 0)
        first = open(os.path.join(self.tmp, "first.raw"), "rb").read()
        frame = open(os.path.join(self.tmp, "frame.raw"), "rb").read()
        self.assertEqual(first, bytes(6016))  # nothing captured yet at the first call
        self.assertEqual(len(frame), 6016)
        self.assertNotEqual(frame, bytes(6016), "a whole frame of the default scene is not all black")
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)

    def test_a_debug_run_records_as_a_free_run(self):
        vcd, summary = os.path.join(self.tmp, "w.vcd"), os.path.join(self.tmp, "s.json")
        remote = self.start_sim("--vcd", vcd, "--out-png", os.path.join(self.tmp, "f-%03d.png"), "--json", summary,
                                "--gdb-detach", "end")
        out = self.gdb(remote, "break EnableInterrupts\ncontinue\ncontinue\ndelete\ndetach\n")
        self.assertEqual(len(re.findall(r"Breakpoint 1, .*EnableInterrupts", out)), 2, out)
        status, stdout, err = self.sim_exits()
        self.assertEqual(status, 0, err)
        with open(summary) as f:
            s = json.load(f)
        self.assertEqual((s["stop_reason"], s["frames"]), ("debugger", 2))
        for n in (1, 2):
            width, height, _, _, _ = read_png(os.path.join(self.tmp, f"f-{n:03d}.png"))
            self.assertEqual((width, height), (128, 94))
        text = open(vcd).read()
        body = text[text.index("$enddefinitions $end"):]
        self.assertGreater(body.count("\n#"), 1000, "the waveform holds the run's edges, not only its header")
        self.assertIn("wrote " + vcd, stdout)

    def test_a_second_debugger_is_turned_away_and_keep_serves_the_next(self):
        import socket
        remote = self.start_sim("--gdb-keep", "--gdb-detach", "end")
        host, port = remote.split(":")
        first = socket.create_connection((host, int(port)))
        second = socket.create_connection((host, int(port)))
        second.settimeout(20)
        told = b""
        while True:
            chunk = second.recv(100)
            if not chunk:
                break
            told += chunk
        self.assertEqual(told, b"$E01#a6", "an error reply, then a clean close")
        first.close()
        # Kept: the next debugger is served after the first went away.
        out = self.gdb(remote, "printf \"PC=%x\\n\", $pc\ndetach\n")
        self.assertRegex(out, r"PC=[0-9a-f]+")
        self.sim.terminate()
        status, stdout, _ = self.sim_exits()
        self.assertEqual(status, 143)
        self.assertIn("gdb: a second client was turned away", stdout)
        self.assertIn("stopped: interrupted", stdout)

    def test_debugger_reads_take_nothing_and_a_write_past_the_end_writes_nothing(self):
        # Between two captures, in both modes: a thousand reads of the camera's
        # data register (PD0-PD7, all pins in the mask) and a word written
        # across the end of SRAM; the next capture is exact all the same.
        for mode in ("lockstep", "timed"):
            with self.subTest(mode=mode):
                summary = os.path.join(self.tmp, f"{mode}.json")
                remote = self.start_sim("--mode", mode, "--json", summary, "--gdb-detach", "end")
                out = self.gdb(remote,
                               "break EnableInterrupts\n"
                               "continue\n"
                               "set $i = 0\n"
                               "while $i < 1000\n"
                               "  set $v = *(unsigned int *)0x400073FC\n"
                               "  set $i = $i + 1\n"
                               "end\n"
                               "printf \"BEFORE=%x\\n\", *(unsigned short *)0x20001FFE\n"
                               "python\n"
                               "try:\n"
                               "    gdb.execute('set var *(unsigned int *)0x20001FFE = 0x12345678')\n"
                               "except gdb.error as e:\n"
                               "    print('WRITE_REFUSED', e)\n"
                               "end\n"
                               "printf \"AFTER=%x\\n\", *(unsigned short *)0x20001FFE\n"
                               "continue\n"
                               "delete\n"
                               "detach\n")
                self.assertIn("WRITE_REFUSED Cannot access memory at address 0x20001ffe", out)
                self.assertEqual(self.value(out, "BEFORE"), self.value(out, "AFTER"), out)
                status, _, err = self.sim_exits()
                self.assertEqual(status, 0, err)
                with open(summary) as f:
                    s = json.load(f)
                self.assertEqual(s["frames"], 2)
                fidelity = s["fidelity"]
                self.assertTrue(fidelity["exact"], fidelity)
                self.assertEqual(fidelity["stray_reads"], 0)

    def test_ctrl_c_stops_the_running_simulator(self):
        remote = self.start_sim()
        out = self.gdb(remote,
                       "python\n"
                       "import threading\n"
                       "timer = threading.Timer(1.0, lambda: gdb.post_event(lambda: gdb.execute('interrupt')))\n"
                       "timer.start()\n"
                       "gdb.execute('continue')\n"
                       "timer.cancel()\n"
                       "end\n"
                       "info symbol $pc\n"
                       "detach\n")
        # Only the interrupt stops it: the frame loop runs on meanwhile.
        self.assertIn("Program received signal SIGINT", out)
        self.assertNotIn("SIGTRAP", out)
        # (at the first instruction of a function gdb prints no "+ N")
        self.assertRegex(out, r"\w+( \+ \d+)? in section \.text")
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)

    def test_grab_frame_after_a_complete_frame_matches_the_simulators_own(self):
        own = os.path.join(self.tmp, "own.raw")
        remote = self.start_sim("--out-raw", own)
        r = tool("grab-frame", "--remote", remote, "--elf", ELF, "--complete", "--wait", "60",
                 "--raw", os.path.join(self.tmp, "grab.raw"), "--png", os.path.join(self.tmp, "grab.png"),
                 timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        status, _, err = self.sim_exits()  # grab-frame detached: the run ends and writes its outputs
        self.assertEqual(status, 0, err)
        grabbed = open(os.path.join(self.tmp, "grab.raw"), "rb").read()
        self.assertEqual(grabbed, open(own, "rb").read())
        width, height, _, _, rows = read_png(os.path.join(self.tmp, "grab.png"))
        self.assertEqual((width, height), (128, 94))
        self.assertEqual(rows[0][0], (grabbed[0] >> 4) * 17)

    @unittest.skipUnless(shutil.which("qemu-system-arm"), "qemu-system-arm is not installed")
    def test_simulator_and_qemu_agree_on_the_probe(self):
        # Without a camera both cores end up in the frame-start wait.
        results = []
        for remote in (None, self.start_sim("--no-camera")):
            args = ["--elf", ELF, "--run-seconds", "0.5"] + (["--remote", remote] if remote else [])
            r = tool("qemu-probe", *args, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            results.append(json.loads(r.stdout))
        qemu, sim = results
        for key in ("reset", "main", "camera_init"):
            self.assertEqual(sim[key], qemu[key], key)
        for key in ("function", "primask", "backtrace", "loop_pcs", "polled", "in_frame_start_wait"):
            self.assertEqual(sim["after_run"][key], qemu["after_run"][key], key)
        self.assertTrue(sim["after_run"]["in_frame_start_wait"])
        # Camera_Init's I2C register writes, with nobody to answer: MCR, MTPR,
        # then per camera register MSA, MDR and the commands START+RUN, STOP.
        expected = [[0x20, 0x10], [0x0C, 0x18]]
        for register in (0x02, 0x03, 0x1E):
            expected += [[0x00, 0x78], [0x08, register], [0x04, 0x03], [0x04, 0x04]]
        self.assertEqual(qemu["camera_init"]["i2c_writes"], [["0x%08x" % o, "0x%08x" % v] for o, v in expected])
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)

    def test_the_limits_asked_for_end_the_run_with_a_stop_gdb_is_told_of(self):
        cases = [  # options, stop reason, frames, time limit (s)
            (["--frames", "1", "--max-time", "0.5"], "frames", 1, 0.5),
            (["--max-time", "20ms"], "time-limit", 0, 0.02),
            (["--no-camera", "--max-time", "1s"], "settled", 0, 1.0),
        ]
        for options, reason, frames, limit in cases:
            with self.subTest(options=options):
                summary = os.path.join(self.tmp, "s.json")
                remote = self.start_sim("--json", summary, *options)
                out = self.gdb(remote, "continue\n")
                self.assertIn(f"({reason}): the run ends", out)
                self.assertIn("[Inferior 1 (Remote target) exited normally]", out)
                status, stdout, err = self.sim_exits()
                self.assertEqual(status, 0, err)
                self.assertIn(f"stopped: {reason}", stdout)
                s = read_summary(summary)
                self.assertEqual((s["stop_reason"], s["frames"]), (reason, frames))
                self.assertLessEqual(s["sim_time_s"], limit)

    def test_a_continue_keeps_the_pace_realtime_asks_for(self):
        # 0.8 s of board time at twice real time is 0.4 s of wall time at
        # least (unpaced, the whole continue takes a few tens of ms).
        summary = os.path.join(self.tmp, "s.json")
        remote = self.start_sim("--json", summary, "--realtime=2", "--max-time", "800ms")
        start = time.monotonic()
        out = self.gdb(remote, "continue\n")
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assertIn("(time-limit): the run ends", out)
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)
        self.assertEqual(read_summary(summary)["stop_reason"], "time-limit")

    def test_a_limit_reached_by_monitor_frames_ends_the_run_at_the_next_continue(self):
        summary = os.path.join(self.tmp, "s.json")
        remote = self.start_sim("--frames", "2", "--json", summary)
        out = self.gdb(remote, "monitor frames 5\nprintf \"PC=%x\\n\", $pc\ncontinue\n")
        self.assertIn("the run has reached its end at frame 2", out)
        self.assertIn("[Inferior 1 (Remote target) exited normally]", out)
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)
        s = read_summary(summary)
        self.assertEqual((s["stop_reason"], s["frames"]), ("frames", 2))

    def test_detach_runs_the_target_on_to_its_limits_and_keep_stops_it_for_the_next(self):
        summary = os.path.join(self.tmp, "s.json")
        remote = self.start_sim("--frames", "4", "--json", summary)
        out = self.gdb(remote, "break EnableInterrupts\ncontinue\ndelete\ndetach\n")
        self.assertRegex(out, r"Breakpoint 1, .*EnableInterrupts")
        status, stdout, err = self.sim_exits()
        self.assertEqual(status, 0, err)
        self.assertIn("the target runs on to the run's limits", stdout)
        s = read_summary(summary)
        self.assertEqual((s["stop_reason"], s["frames"]), ("frames", 4))
        # Kept: the target runs on between debuggers, and the next stops it.
        remote = self.start_sim("--gdb-keep", "--max-time", "600")
        first = self.gdb(remote, "monitor fidelity\ndetach\n")
        second = self.gdb(remote, "monitor fidelity\nkill\n")
        self.assertIn("no frame read", first)
        self.assertRegex(second, r"capture fidelity so far: exact")
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)

    def test_monitor_commands_of_a_board_simulator(self):
        summary = os.path.join(self.tmp, "s.json")
        remote = self.start_sim("--json", summary)
        out = self.gdb(remote,
                       "monitor help\n"
                       "monitor frames 2\n"
                       "info symbol $pc\n"
                       "monitor fidelity\n"
                       "monitor timing worst\n"
                       "monitor timing\n"
                       "monitor reset\n"
                       "info symbol $pc\n"
                       "monitor frames none\n"
                       "monitor timing slow\n"
                       "monitor fly\n"
                       "kill\n")
        for command in ("reset", "halt", "frames N", "fidelity", "timing [best|typical|worst]", "help"):
            self.assertIn("  " + command, out)
        self.assertIn("frames: ran to frame 2 (2 more)", out)
        # gdb's registers are read afresh after each monitor command
        # (tools/gdb-session.gdb): at the frame's end, then at reset.
        self.assertRegex(out, r"EnableInterrupts(\(\))? in section \.text\nReset_Handler(\(\))? in section \.text\n")
        self.assertIn("target reset and halted", out)
        self.assertRegex(out, r"capture fidelity so far: exact \(bytes once 48128, twice or more 0, missed 0")
        self.assertIn("timing: worst bound from 0.3", out)
        self.assertIn("timing: worst bound; peripheral transfers wait 1 cycle(s)", out)
        self.assertIn("frames: give the number of frames to run", out)
        self.assertIn("timing: 'slow' is not best, typical or worst", out)
        self.assertIn("unknown monitor command: fly", out)
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)
        notes = read_summary(summary)["notes"]
        self.assertTrue(any(n.startswith("timing: the worst bound from 0.3") for n in notes), notes)
        self.assertTrue(any("reset by gdb after 2 frames" in n for n in notes), notes)

    def test_a_reset_is_refused_while_a_waveform_records(self):
        vcd = os.path.join(self.tmp, "w.vcd")
        remote = self.start_sim("--vcd", vcd)
        out = self.gdb(remote, "stepi\nmonitor reset\nkill\n")
        self.assertIn("reset: not while --vcd records the run", out)
        status, _, err = self.sim_exits()
        self.assertEqual(status, 0, err)

    def test_the_port_is_said_on_standard_error_and_a_busy_one_is_bad_input(self):
        remote = self.start_sim("-q")  # start_sim reads it from standard error
        summary = os.path.join(self.tmp, "s.json")
        busy = subprocess.run([SIM, "run", ELF, "--gdb", remote.split(":")[1], "--json", summary],
                              capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(busy.returncode, 2, busy.stderr)
        self.assertRegex(busy.stderr, r"^tessmere-sim: --gdb: cannot listen on 127\.0\.0\.1:\d+: Address already in use\n$")
        self.assertFalse(os.path.exists(summary), "nothing written")
        self.gdb(remote, "kill\n")
        status, stdout, err = self.sim_exits()
        self.assertEqual((status, stdout), (0, ""), err)

    def test_a_trace_to_a_closed_pipe_ends_a_debugged_run_with_status_1(self):
        # The trace fails while gdb's continue runs the target: the run ends
        # as without a debugger (status 1, naming it), never an abort.
        for case in (["--trace", "mmio"], ["--trace", "mmio", "--gdb-keep"]):
            with self.subTest(" ".join(case)):
                read_end, write_end = os.pipe()
                os.close(read_end)
                sim = subprocess.Popen([SIM, "run", ELF, "--gdb", "0", "--frames", "2", *case], stdin=subprocess.DEVNULL,
                                       stdout=write_end, stderr=subprocess.PIPE, text=True)
                os.close(write_end)
                try:
                    remote = re.search(r"127\.0\.0\.1:\d+", sim.stderr.readline()).group(0)
                    self.gdb(remote, "continue\n", timeout=60)
                    err = sim.stderr.read()
                    self.assertEqual(sim.wait(timeout=20), 1, err)
                finally:
                    if sim.poll() is None:
                        sim.kill()
                        sim.wait()
                self.assertEqual(err.splitlines()[-1], "tessmere-sim: standard output: cannot write the trace")


@unittest.skipUnless(sim_has_gdb(), "tessmere-sim with --gdb, or gdb-multiarch, is not there")
class GdbSessionTest(unittest.TestCase):
    """tools/gdb-session.sh, which `make gdb` runs, as from a terminal: gdb's
    commands typed on its standard input, Ctrl-C sent to the terminal's
    process group."""

    def test_ctrl_c_halts_the_target_any_port_and_the_report_after_gdb_quits(self):
        need_firmware()
        env = dict(os.environ, TESSMERE_BUILD_DIR=os.path.dirname(SIM))
        # No limit given: gdb's continue runs until the Ctrl-C; after gdb
        # quits, the target runs on to the default time limit.
        p = subprocess.Popen(["bash", os.path.join(TOOLS, "gdb-session.sh"), "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True, env=env)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        p.stdin.write("set pagination off\ncontinue\n")
        p.stdin.flush()
        time.sleep(1.5)
        os.killpg(p.pid, signal.SIGINT)  # what the terminal sends on Ctrl-C
        time.sleep(0.5)
        p.stdin.write("monitor reset\ninfo symbol $pc\nquit\n")
        p.stdin.close()
        out = p.stdout.read()
        self.assertEqual(p.wait(timeout=60), 0, out)
        self.assertRegex(out, r"Remote debugging using 127\.0\.0\.1:[1-9]\d*")
        self.assertIn("Program received signal SIGINT", out)
        self.assertRegex(out, r"Reset_Handler(\(\))? in section \.text")
        report = out[out.index("--- tessmere-sim's report:"):]
        self.assertIn("stopped: time-limit (the time limit of 10 s passed)", report)
        self.assertIn("note: the target was reset by gdb", report)

    def test_ctrl_c_on_a_terminal_reaches_gdb_alone(self):
        """On a real terminal the Ctrl-C reaches gdb only: the shell that ran
        the session (make, in `make gdb`) sees no SIGINT and gets the run's
        own exit status."""
        need_firmware()
        env = dict(os.environ, TESSMERE_BUILD_DIR=os.path.dirname(SIM), TERM="dumb")
        session = os.path.join(TOOLS, "gdb-session.sh")
        # The shell stands for make: it says whether a SIGINT reached it.
        wrapper = f"trap 'echo caller-got-SIGINT' INT; bash {session} 0 --max-time 60; echo session-exit=$?"
        pid, master = pty.fork()
        if pid == 0:
            os.execvpe("sh", ["sh", "-c", wrapper], env)
        self.addCleanup(lambda: os.close(master))
        self.addCleanup(lambda: os.waitpid(pid, os.WNOHANG) == (0, 0) and os.killpg(pid, signal.SIGKILL))
        out = []

        def read_until(text, timeout=60):
            end = time.monotonic() + timeout
            while text not in "".join(out) and time.monotonic() < end:
                if select.select([master], [], [], 0.2)[0]:
                    try:
                        out.append(os.read(master, 65536).decode(errors="replace"))
                    except OSError:  # the terminal's other end has closed
                        break
            self.assertIn(text, "".join(out))

        read_until("(gdb) ")
        os.write(master, b"set pagination off\nset confirm off\ncontinue\n")
        read_until("Continuing.")
        time.sleep(0.5)
        os.write(master, b"\x03")  # Ctrl-C typed on the terminal
        read_until("Program received signal SIGINT")
        os.write(master, b"monitor frames 1\nquit\n")
        read_until("session-exit=")
        text = "".join(out)
        self.assertNotIn("caller-got-SIGINT", text)
        self.assertIn("stopped: time-limit", text)
        self.assertRegex(text, r"session-exit=0\b")


if __name__ == "__main__":
    unittest.main()
