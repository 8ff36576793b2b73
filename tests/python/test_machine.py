"""The tessmere module: the real firmware image on the simulated board,
driven from Python. Expected frames come from the host's own conversion of
the bytes the camera sent (tessmere.expected_frame), never from stored
pictures."""
import os
import signal
import subprocess
import threading
import time

import pytest

import tessmere

FW = tessmere.FIRMWARE


@pytest.mark.parametrize("mode", ["timed", "lockstep"])
def test_each_frame_is_the_host_conversion_of_the_scene_shown_in_order(mode):
    scenes = ["pattern:bars", "pattern:checker"]
    m = tessmere.Machine(FW, scene=scenes, mode=mode)
    for n in (1, 2, 3):
        stop = m.run(frames=1)
        assert (stop.reason, m.frames) == ("frames", n)
        assert m.fidelity().exact
        # Capture n shows scene n - 1: the first capture the first scene.
        shown = (n - 1) % len(scenes)
        assert m.frame() == tessmere.expected_frame(tessmere.scene_stream(scenes[shown])), f"capture {n}"
        last = m.fidelity().frames[-1]
        assert (last.scene, last.scene_name) == (shown, scenes[shown])


@pytest.mark.parametrize("scene, names", [
    (None, ["pattern:testcard"]),  # the default scene
    ("pattern:bars", ["pattern:bars"]),
    # Bytes have no names; their frames are still told apart by index.
    (tessmere.scene_stream("pattern:bars") + tessmere.scene_stream("pattern:checker"), [None, None]),
], ids=["default", "pattern", "bytes"])
def test_each_frame_names_the_scene_it_showed_as_the_summary_does(scene, names):
    m = tessmere.Machine(FW, scene=scene, mode="lockstep")
    m.run(frames=2)
    shown = [(f.scene, f.scene_name) for f in m.fidelity().frames]
    assert shown == [(k % len(names), names[k % len(names)]) for k in range(2)]


def test_a_run_stops_at_a_symbol_a_time_and_a_cycle_count():
    m = tessmere.Machine(FW)
    stop = m.run(symbol="Camera_Capture")
    assert (stop.reason, stop.function) == ("symbol", "Camera_Capture")
    assert m.pc == m.symbol("Camera_Capture") == stop.pc

    stop = m.run(time="30ms")
    assert stop.reason == "time"
    # The first instruction boundary at or after the time: within a few cycles of 20 ns.
    assert 0.030 <= m.time < 0.030 + 1e-6

    before = m.cycles
    stop = m.run(cycles=12345)
    assert stop.reason == "cycles"
    assert 12345 <= m.cycles - before < 12345 + 16


def test_the_same_run_in_seconds_or_with_a_unit_ends_on_the_same_cycle():
    a, b = tessmere.Machine(FW), tessmere.Machine(FW)
    a.run(time=0.0125)
    b.run(time="12.5ms")
    assert a.cycles == b.cycles and a.registers() == b.registers()


def test_without_a_camera_the_firmware_settles_in_the_capture_with_interrupts_masked():
    m = tessmere.Machine(FW, camera=False)
    stop = m.run()
    assert (stop.reason, stop.function) == ("settled", "Camera_Capture")
    assert m.primask == 1 and m.frames == 0
    # The capture never wrote the frame buffer: it is as the start-up left it.
    at_main = tessmere.Machine(FW, camera=False)
    assert at_main.boot()
    assert m.frame() == at_main.frame()


def test_a_run_that_misses_its_target_stops_at_its_timeout():
    m = tessmere.Machine(FW)
    stop = m.run(frames=1, timeout="50ms")
    assert (stop.reason, m.frames) == ("timeout", 0)
    assert 0.050 <= m.time < 0.050 + 1e-6


def test_memory_registers_and_calls():
    m = tessmere.Machine(FW)
    assert m.boot()
    assert m.pc == m.symbol("main") == m.reg("pc") == m.registers()["pc"]
    assert m.reg("sp") == m.reg(13) == m.registers()["msp"]

    m.write(0x20000010, b"\x01\x02\x03\x04")
    assert m.read("Camera_Picture", 20)[16:] == b"\x01\x02\x03\x04"
    assert m.read_u32(0x20000010) == 0x04030201
    with pytest.raises(tessmere.InputError, match="0x30000000"):
        m.read(0x30000000, 4)  # nothing is mapped there

    # StartCritical returns the PRIMASK it found and masks interrupts.
    was = m.primask
    assert m.call("StartCritical") == was
    assert m.primask == 1
    m.call("EndCritical", [was])
    assert m.primask == was

    m.set_reg("r7", 0xDEADBEEF)
    assert m.reg("r7") == 0xDEADBEEF


def test_the_i2c_log_matches_the_camera_register_writes():
    m = tessmere.Machine(FW)
    m.run(frames=1)
    log, writes = m.i2c_log(), m.camera_registers()
    assert len(log) == len(writes) > 0
    for t, w in zip(log, writes):
        assert (t.address, t.read, t.address_ack, t.stop) == (0x3C, False, True, True)
        assert t.data == bytes([w.register, w.value]) and all(t.ack)
        assert t.start < w.time <= t.end


def test_a_refused_address_shows_in_the_log_and_no_register_is_written():
    m = tessmere.Machine(FW, faults=["i2c-refuse-address"])
    m.run(time="10ms")
    assert m.faults == ["i2c-refuse-address"]
    assert m.i2c_log() and not any(t.address_ack for t in m.i2c_log())
    assert m.camera_registers() == []


def test_pins_follow_the_camera_clock_and_the_i2c_idle_level():
    m = tessmere.Machine(FW)
    assert not m.pin("PB0"), "no clock before the PWM is set up"
    m.run(frames=1)
    levels = set()
    for _ in range(40):
        m.step()
        levels.add(m.pin("PB0"))
    assert levels == {False, True}
    assert m.pin("PB2") and m.pin("PB3"), "SCL and SDA idle high between transfers"
    with pytest.raises(tessmere.InputError, match="PA7"):
        m.pin("PA7")


def test_frame_array_is_the_frame_unpacked_high_nibble_first():
    np = pytest.importorskip("numpy")
    m = tessmere.Machine(FW, scene="pattern:testcard")
    m.run(frames=1)
    raw = m.frame()
    a = m.frame_array()
    assert a.shape == (94, 128) and a.dtype == np.uint8
    unpacked = [[(raw[y * 64 + x // 2] >> (4 if x % 2 == 0 else 0)) & 15 for x in range(128)] for y in range(94)]
    assert a.tolist() == unpacked


def test_settings_apply_at_reset_only():
    m = tessmere.Machine(FW, scene="pattern:bars")
    m.run(frames=1)
    with pytest.raises(tessmere.SettingsError, match="reset"):
        m.scene = "pattern:checker"
    assert m.scene == "pattern:bars"
    m.reset()
    m.scene = "pattern:checker"
    m.camera_timing = {"clocks_per_byte": 20}
    assert m.camera_timing["clocks_per_byte"] == 20
    m.add_fault("camera-absent")
    m.clear_faults()
    assert m.faults == []
    m.run(frames=1)
    assert m.frame() == tessmere.expected_frame(tessmere.scene_stream("pattern:checker"))
    # A setting the board refuses leaves the board as it was.
    m.reset()
    with pytest.raises(tessmere.InputError):
        m.camera_timing = "clocks_per_byte=0"
    assert m.camera_timing["clocks_per_byte"] == 20


@pytest.mark.parametrize("make, message", [
    (lambda: tessmere.Machine("/nonexistent/fw.elf"), "/nonexistent/fw.elf"),
    (lambda: tessmere.Machine(FW, scene="pattern:nothing"), "nothing"),
    (lambda: tessmere.Machine(FW, scene=b"\x00" * 100), "100"),
    (lambda: tessmere.Machine(FW, faults=["byte-ready=sideways@1:2:3"]), "sideways"),
    (lambda: tessmere.Machine(FW, camera_timing="clocks_per_byte=fast"), "fast"),
    (lambda: tessmere.Machine(FW, mode="slow"), "slow"),
    (lambda: tessmere.Machine(FW, timing="fast"), "fast"),
    (lambda: tessmere.Machine(FW).reg("r16"), "r16"),
    (lambda: tessmere.Machine(FW).read(0x20000000, 0xFFFFFFFF), "at most 65536"),
    (lambda: tessmere.Machine(FW).run(time=-1), "non-negative"),
    (lambda: tessmere.Machine(FW, scene=b""), "no bytes"),
    (lambda: tessmere.Machine(FW, scene=[]), "empty list"),
    (lambda: tessmere.Machine(FW, mode=3), "mode: 3 is not a str"),
    (lambda: tessmere.Machine(FW, faults="camera-absent"), "faults: 'camera-absent' is not a list"),
    (lambda: tessmere.Machine(FW, faults=["scl-low=0:1ms", "scl-low=0:2ms"]), "'scl-low=0:1ms' given before"),
    (lambda: tessmere.Machine(FW, camera_timing={"strobe_ticks": 1 << 32}), "out of range"),
    (lambda: tessmere.Machine(FW, camera_timing="strobe_ticks=4294967295"), "shorter than a byte"),
    (lambda: tessmere.Machine(FW, skip=1), "skip: 1 is not True or False"),
    (lambda: tessmere.Machine(FW).read(1 << 33, 4), "address: 8589934592 is out of range"),
    (lambda: tessmere.Machine(FW).read(0, "4"), "length: '4' is not a whole number"),
    (lambda: tessmere.Machine(FW).read_u32(0x1FFFFFFE), "0x1FFFFFFE"),
    (lambda: tessmere.Machine(FW).write(0x20000000, "text"), "data: 'text' is not bytes"),
    (lambda: tessmere.Machine(FW).write(-4, b"1234"), "address: -4 is out of range"),
    (lambda: tessmere.Machine(FW).write(0, bytes(70000)), "70000 bytes at 0x00000000"),
    (lambda: tessmere.Machine(FW).run(frames=-1), "frames: -1 is out of range"),
    (lambda: tessmere.Machine(FW).run(cycles=1.5), "cycles: 1.5 is not a whole number"),
    (lambda: tessmere.Machine(FW).run(time=[1]), "time: \\[1\\] is not a number"),
    (lambda: tessmere.Machine(FW).set_reg("r0", 1 << 40), "value: 1099511627776 is out of range"),
    (lambda: tessmere.Machine(FW).reg(2.0), "register: 2.0 is not a name or a number"),
    (lambda: tessmere.Machine(FW).call("Delay2", [1 << 33]), "argument: 8589934592 is out of range"),
    (lambda: tessmere.Machine(FW).function_at(None), "pc: None is not a whole number"),
    (lambda: tessmere.Machine(FW).pin(5), "pin: 5 is not a str"),
    (lambda: tessmere.expected_frame("frame"), "stream: 'frame' is not bytes"),
    # A name of bytes that are not UTF-8 (as os.listdir gives it) is said with \xhh.
    (lambda: tessmere.Machine("no-such-\udcff.elf"), r"no-such-\\xff\.elf: not found"),
    (lambda: tessmere.Machine(FW, scene="no-such-\udcfe.pgm"), r"no-such-\\xfe\.pgm: not found"),
    (lambda: tessmere.Machine(FW, timing="\ud800"), r"timing: '\\ud800' cannot be encoded"),
])
def test_bad_input_is_an_input_error_that_names_it(make, message):
    with pytest.raises(tessmere.InputError, match=message):
        make()


def test_names_that_are_not_utf8_come_and_go_as_file_names_do(tmp_path):
    # Python gives such names with surrogates (os.fsdecode); the board takes
    # them as their bytes and gives them back the same way.
    os.link(FW, os.path.join(os.fsencode(tmp_path), b"fw-\xff.elf"))
    shown = os.path.join(os.fsencode(tmp_path), b"scene-\xfe.pgm")
    with open(shown, "wb") as f:
        f.write(b"P5\n128 94\n255\n" + bytes(range(128)) * 94)
    names = {os.fsencode(n): os.path.join(str(tmp_path), n) for n in os.listdir(tmp_path)}
    m = tessmere.Machine(names[b"fw-\xff.elf"], scene=names[b"scene-\xfe.pgm"])
    assert m.run(frames=1).reason == "frames"
    assert os.fsencode(m.fidelity().frames[0].scene_name) == shown
    assert m.fidelity().exact


# Two ways the board runs for a while: a run to a time, and a call of a
# function that never returns (main), given (about) that many cycles.
LONG_RUNS = {
    "run": lambda m, seconds: m.run(time=seconds, timeout=None),
    "call": lambda m, seconds: m.call("main", max_cycles=int(seconds * 50e6)),
}


@pytest.mark.parametrize("how", LONG_RUNS)
def test_ctrl_c_interrupts_a_run_and_leaves_the_machine_usable(how):
    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    m = tessmere.Machine(FW, skip=False)
    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            LONG_RUNS[how](m, 1000.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert m.time < 1000.0
    before = m.frames
    assert m.run(frames=1).reason == "frames"
    assert m.frames == before + 1


# A write is checked whole: one that does not fit writes nothing at all.
@pytest.mark.parametrize("address, length, kept", [
    (0, 70000, (0, 0x10000)),                 # longer than flash
    (0xFFF0, 32, (0xFFF0, 16)),               # across the end of flash
    (0x20001FFE, 4, (0x20001FFE, 2)),         # across the end of SRAM
])
def test_a_write_that_does_not_fit_writes_nothing(address, length, kept):
    m = tessmere.Machine(FW)
    before = m.read(*kept)
    with pytest.raises(tessmere.InputError, match="nothing was written"):
        m.write(address, b"\x5a" * length)
    assert m.read(*kept) == before


@pytest.mark.parametrize("how", LONG_RUNS)
def test_a_run_lets_other_threads_run_meanwhile_and_the_machine_is_busy(how):
    m = tessmere.Machine(FW, skip=False)
    woke, done = [], threading.Event()

    def ticker():
        while not done.is_set():
            woke.append(time.monotonic())
            time.sleep(0.002)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        try:
            LONG_RUNS[how](m, 0.5)
        except RuntimeError:
            pass  # main does not return
        end = time.monotonic()
    finally:
        done.set()
        t.join()
    assert sum(start < w < end for w in woke) >= 3, "the ticker ran while the board did"

    def long_run():
        try:
            LONG_RUNS[how](m, 5.0)
        except RuntimeError:
            pass

    runner = threading.Thread(target=long_run)
    runner.start()
    try:
        while not runner.is_alive():
            pass
        deadline = time.monotonic() + 10
        with pytest.raises(tessmere.BusyError):
            while time.monotonic() < deadline:
                m.read(0, 4)  # raises once the run holds the board
    finally:
        runner.join()
    assert m.time >= 5.0
    assert m.read(0, 4) == m.read(0, 4)


def test_ctrl_c_raises_keyboard_interrupt_in_a_run():
    m = tessmere.Machine(FW, skip=False)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            m.run(time=1000.0, timeout=None)
    finally:
        killer.kill()
        killer.wait()
    assert 0 < m.time < 1000.0
    assert m.run(frames=1).reason == "frames"


# The camera does not see a debugger's reads: a thousand of its data
# register (PD0-PD7) between two captures leave the next one exact.
@pytest.mark.parametrize("mode", ["lockstep", "timed"])
def test_reads_of_the_camera_bus_take_nothing_from_the_capture(mode):
    m = tessmere.Machine(FW, mode=mode)
    m.run(frames=1)
    for _ in range(1000):
        m.read(0x400073FC, 4)
    m.run(frames=1)
    f = m.fidelity()
    assert f.exact and f.stray_reads == 0 and f.missed == 0


def test_the_timing_bound_orders_the_cycles_of_the_same_code():
    cycles = {}
    for bound in ("best", "typical", "worst"):
        m = tessmere.Machine(FW, timing=bound)
        assert m.timing == bound
        assert m.boot()
        before = m.cycles
        m.call("Delay2", [1000])
        cycles[bound] = m.cycles - before
    assert cycles["best"] <= cycles["typical"] <= cycles["worst"]
    assert cycles["best"] < cycles["worst"]


def test_save_frame_writes_the_frame_whole_or_names_the_problem(tmp_path):
    m = tessmere.Machine(FW, scene="pattern:checker")
    m.run(frames=1)
    m.save_frame(str(tmp_path / "f.raw"))
    assert (tmp_path / "f.raw").read_bytes() == m.frame()
    m.save_frame(str(tmp_path / "f.pgm"))
    pgm = (tmp_path / "f.pgm").read_bytes()
    assert pgm.endswith(bytes(17 * v for b in m.frame() for v in (b >> 4, b & 15)))
    for bad in (tmp_path / "f.gif", tmp_path / "nowhere" / "f.png"):
        with pytest.raises(tessmere.InputError, match=str(bad)):
            m.save_frame(str(bad))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.pgm", "f.raw"]
