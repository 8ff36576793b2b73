"""The peripheral bus wait, set each way a run can be described: the command
line (--peripheral-wait), a scenario key (peripheral-wait) and the Python
module (peripheral_wait=). Every way must reach the core: the same run
costs the same cycles whichever way set the wait, each wait more costs
more, and the summary records the wait used."""
import json
import os
import pathlib
import subprocess

import pytest

import tessmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TESSMERE_BUILD_DIR", ROOT / "build"))
SIM = BUILD / "tessmere-sim"
ELF = BUILD / "tessmere.elf"
RUN = ["--mode", "lockstep", "--frames", "1"]


def sim(*args, cwd):
    return subprocess.run([str(SIM), "run", str(ELF), "-q", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)


def by_command_line(tmp_path, timing, wait):
    r = sim(*RUN, "--timing", timing, *(["--peripheral-wait", wait] if wait is not None else []),
            "--json", "s.json", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    s = json.loads((tmp_path / "s.json").read_text())
    return s["cycles"], s["peripheral_wait"]


def by_scenario(tmp_path, timing, wait):
    key = f"peripheral-wait = {wait}\n" if wait is not None else ""
    (tmp_path / "run.toml").write_text(f'mode = "lockstep"\nframes = 1\ntiming = "{timing}"\n{key}json = "s.json"\n')
    r = sim("--scenario", "run.toml", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    s = json.loads((tmp_path / "s.json").read_text())
    return s["cycles"], s["peripheral_wait"]


def by_python(tmp_path, timing, wait):
    m = tessmere.Machine(tessmere.FIRMWARE, mode="lockstep", timing=timing, peripheral_wait=wait)
    assert m.run(frames=1).reason == "frames"
    return m.cycles, m.peripheral_wait


WAYS = {"command line": by_command_line, "scenario": by_scenario, "python": by_python}


@pytest.mark.parametrize("timing, waits, default", [("best", [0, 1, 2, 3], 0), ("worst", [0, 2, 3], 1)])
def test_each_way_of_setting_the_wait_gives_the_same_run_and_records_it(tmp_path, timing, waits, default):
    cycles = {}
    for wait in [None, *waits]:
        runs = {way: fn(tmp_path, timing, wait) for way, fn in WAYS.items()}
        used = default if wait is None else wait
        assert {w for _, w in runs.values()} == {used}, runs
        assert len({c for c, _ in runs.values()}) == 1, f"wait {wait}: {runs}"
        cycles[used] = runs["python"][0]
    ordered = [cycles[w] for w in sorted(cycles)]
    assert ordered == sorted(set(ordered)), f"each wait more costs more: {cycles}"


# The README's claim: the board camera's own timing (its 12-cycle strobe
# included) is captured exactly at every wait up to 7 under the best bound
# and up to 5 under the worst; the strobe window's claims name waits 0 to 3.
@pytest.mark.parametrize("timing, most", [("best", 7), ("worst", 5)])
def test_the_board_camera_is_captured_exactly_at_every_wait_the_readme_names(timing, most):
    for wait in range(most + 1):
        m = tessmere.Machine(tessmere.FIRMWARE, timing=timing, peripheral_wait=wait)
        assert m.run(frames=2).reason == "frames"
        f = m.fidelity()
        assert f.exact and f.once == 2 * tessmere.STREAM_BYTES, f"wait {wait}: {f.once} once, {f.missed} missed"


@pytest.mark.parametrize("way, bad, message", [
    ("command line", ["--peripheral-wait", "9"], "--peripheral-wait: 9 wait cycles; at most 8"),
    ("command line", ["--peripheral-wait", "two"], "--peripheral-wait"),
    ("scenario", "peripheral-wait = 9", "peripheral-wait"),
    ("scenario", 'peripheral-wait = "2"', "peripheral-wait"),
])
def test_a_wait_out_of_range_is_refused_by_name(tmp_path, way, bad, message):
    if way == "scenario":
        (tmp_path / "run.toml").write_text(f"{bad}\n")
        r = sim("--scenario", "run.toml", cwd=tmp_path)
        assert "run.toml:1:" in r.stderr
    else:
        r = sim(*bad, cwd=tmp_path)
    assert r.returncode == 2
    assert message in r.stderr


@pytest.mark.parametrize("wait", [-1, 9])
def test_python_refuses_a_wait_out_of_range_and_keeps_the_one_it_had(wait):
    with pytest.raises(tessmere.InputError, match="peripheral_wait"):
        tessmere.Machine(tessmere.FIRMWARE, peripheral_wait=wait)
    m = tessmere.Machine(tessmere.FIRMWARE, timing="worst", peripheral_wait=2)
    with pytest.raises(tessmere.InputError, match="peripheral_wait"):
        m.peripheral_wait = wait
    assert m.peripheral_wait == 2
    m.peripheral_wait = None
    assert m.peripheral_wait == 1, "None: the bound's own"
