"""The example scenarios in scenarios/, and scenes of several frames, run
through the real tessmere-sim. The frame each capture should give is the
host's conversion (tessmere.expected_frame) of the scene frame the camera
showed, which the summary's fidelity names."""
import json
import os
import pathlib
import signal
import subprocess
import threading
import time
import tomllib

import pytest

import tessmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TESSMERE_BUILD_DIR", ROOT / "build"))
SIM = BUILD / "tessmere-sim"
ELF = BUILD / "tessmere.elf"
SCENARIOS = sorted((ROOT / "scenarios").glob("*.toml"))
N = tessmere.STREAM_BYTES


def sim(*args, cwd):
    return subprocess.run([str(SIM), "run", str(ELF), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


def capture(tmp_path, *args):
    """The summary and the last frame buffer of a run (the scenarios write into out/)."""
    (tmp_path / "out").mkdir(exist_ok=True)
    r = sim(*args, "-q", "--json", tmp_path / "s.json", "--out-raw", tmp_path / "f.raw", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return json.loads((tmp_path / "s.json").read_text()), (tmp_path / "f.raw").read_bytes()


def assert_captures_show(tmp_path, stream, args, frames, names):
    """Capture k (1..frames) is the conversion of scene frame k - 1, the
    first capture the first scene, and the summary names it."""
    for k in range(1, frames + 1):
        summary, raw = capture(tmp_path, *args, "--frames", k)
        assert (summary["stop_reason"], summary["frames"]) == ("frames", k)
        shown = (k - 1) % (len(stream) // N)
        assert raw == tessmere.expected_frame(stream[shown * N:(shown + 1) * N]), f"capture {k}"
        last = summary["fidelity"]["frames"][-1]
        assert (last["scene"], last["scene_name"]) == (shown, names[shown]), f"capture {k}"


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.stem for s in SCENARIOS])
def test_each_example_scenario_runs_to_its_frames_and_writes_its_outputs(scenario, tmp_path):
    keys = tomllib.loads(scenario.read_text())
    (tmp_path / "out").mkdir()
    r = sim("--scenario", scenario, "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    summary = json.loads((tmp_path / keys["json"]).read_text())
    assert (summary["stop_reason"], summary["frames"]) == ("frames", keys["frames"])
    assert summary["scenario"] == str(scenario)
    for key in ("out-png", "out-pgm", "out-raw", "vcd"):
        if key in keys:
            names = [keys[key] % n for n in range(1, keys["frames"] + 1)] if "%" in keys[key] else [keys[key]]
            assert all((tmp_path / n).stat().st_size > 0 for n in names), key
            assert set(names) <= set(summary["outputs"])


@pytest.mark.parametrize("mode", ["timed", "lockstep"])
def test_a_sequence_of_scenes_is_shown_frame_by_frame_each_for_its_frames(tmp_path, mode):
    names = ["pattern:bars", "pattern:checker", "pattern:checker"]
    stream = b"".join(tessmere.scene_stream(s) for s in names)
    assert_captures_show(tmp_path, stream, ["--scenario", ROOT / "scenarios/sequence.toml", "--mode", mode], 3, names)


def test_a_folder_of_pictures_is_shown_in_the_order_of_their_names(tmp_path):
    folder = ROOT / "scenarios/pictures"
    stream = tessmere.scene_stream(str(folder))
    assert len(stream) == len(list(folder.glob("*.pgm"))) * N
    assert stream[:N] == tessmere.scene_stream(str(folder / "01-ramp.pgm"))
    names = [str(p) for p in sorted(folder.glob("*.pgm"))]
    assert_captures_show(tmp_path, stream, ["--scenario", ROOT / "scenarios/folder.toml"], 2, names)


def test_a_stuck_line_ready_costs_bytes_until_it_lets_go_and_then_frames_are_whole(tmp_path):
    summary, _ = capture(tmp_path, "--scenario", ROOT / "scenarios/stuck-line-ready.toml")
    frames = summary["fidelity"]["frames"]
    lost = [f for f in frames if f["missed"]]
    assert lost and lost[0]["frame"] == 1, "the frame the fault hits loses bytes"
    assert summary["sim_time_s"] > 0.4
    last_lost = frames.index(lost[-1])
    assert frames[last_lost + 1:] and all(f["missed"] == 0 and f["multiple"] == 0 for f in frames[last_lost + 1:])


def test_a_raw_scene_of_several_frames_is_shown_in_turn(tmp_path):
    stream = tessmere.scene_stream(["pattern:gradient", "pattern:checker"])
    (tmp_path / "two.raw").write_bytes(stream)
    raw = tmp_path / "two.raw"
    assert_captures_show(tmp_path, stream, ["--scene", raw], 2, [f"{raw}#0", f"{raw}#1"])
    summary, _ = capture(tmp_path, "--scene", tmp_path / "two.raw")
    assert summary["scenario"] is None


def test_the_command_line_wins_over_the_scenario_and_keeps_its_other_keys(tmp_path):
    (tmp_path / "out").mkdir()
    summary, raw = capture(tmp_path, "--scenario", ROOT / "scenarios/sequence.toml", "--frames", "1",
                           "--scene", "pattern:gradient")
    assert summary["frames"] == 1 and summary["scene"] == "pattern:gradient"
    assert raw == tessmere.expected_frame(tessmere.scene_stream("pattern:gradient"))
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["sequence-001.png"]


@pytest.mark.parametrize("text, problem", [
    ("frames = 2\nframez = 3\n", ":2:1: unknown key 'framez'"),
    ("frames = \"two\"\n", ":1:10: frames: must be a whole number"),
    ("scene = \"no-such-picture.png\"\n", "no-such-picture.png: not found"),
    ("scene." + "x." * 40_000 + "x = 1\n", ":1:69: keys and tables nested more than 32 deep"),
    ("[" + "x." * 40_000 + "x]\n", ":1:64: keys and tables nested more than 32 deep"),
])
def test_a_bad_scenario_exits_2_with_one_line_naming_it(tmp_path, text, problem):
    bad = tmp_path / "bad.toml"
    bad.write_text(text)
    r = sim("--scenario", bad, "--json", tmp_path / "s.json", cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and str(bad) in r.stderr and problem in r.stderr, r.stderr
    assert not (tmp_path / "s.json").exists()


def test_every_scenario_key_is_an_option_of_run_by_the_same_name():
    help_text = subprocess.run([str(SIM), "run", "--help"], capture_output=True, text=True, timeout=30).stdout
    # The list is the help's last paragraph, wrapped over several lines.
    footer = " ".join(help_text.split("\nscenario keys", 1)[1].split())
    keys = [k.strip() for k in footer.split(":", 1)[1].split(",")]
    assert len(keys) > 10
    options = help_text.split("scenario keys")[0]
    missing = [k for k in keys if f"--{k} " not in options and f"--{k}," not in options and f"--{k}\n" not in options]
    assert missing == []


def test_python_runs_a_scenario_as_the_command_line_does(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    scenario = ROOT / "scenarios/sequence.toml"
    summary = tessmere.run_scenario(str(scenario))
    r = sim("--scenario", scenario, "-q", "--json", tmp_path / "cli.json", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    cli = json.loads((tmp_path / "cli.json").read_text())
    for key in ("scene", "scenario", "stop_reason", "frames", "cycles", "fidelity", "i2c"):
        assert summary[key] == cli[key], key
    with pytest.raises(tessmere.InputError, match="nothing.toml"):
        tessmere.run_scenario(str(tmp_path / "nothing.toml"))
    deep = tmp_path / "deep.toml"
    deep.write_text("scene." + "x." * 40_000 + "x = 1\n")
    with pytest.raises(tessmere.InputError, match=r"deep\.toml:1:69: keys and tables nested more than 32 deep"):
        tessmere.run_scenario(str(deep))


def test_sigint_stops_scenarios_running_in_two_threads_and_python_keeps_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    long_run = tmp_path / "long.toml"
    long_run.write_text('frames = 100000\nmax-time = 1000\nno-skip = true\n')
    ended = {}

    def run(k):
        try:
            ended[k] = tessmere.run_scenario(str(long_run))["stop_reason"]
        except KeyboardInterrupt:
            ended[k] = "KeyboardInterrupt"

    threads = [threading.Thread(target=run, args=(k,)) for k in (1, 2)]
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    finally:
        killer.kill()
        killer.wait()
    assert ended == {1: "KeyboardInterrupt", 2: "KeyboardInterrupt"}
    # Python's own handler is back: the next SIGINT is a KeyboardInterrupt here.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)


def test_sigint_stops_a_scenario_run_from_python_with_its_summary_written(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    long_run = tmp_path / "long.toml"
    long_run.write_text('frames = 100000\nmax-time = 1000\nno-skip = true\njson = "s.json"\n')
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            tessmere.run_scenario(str(long_run))
    finally:
        killer.kill()  # if the run ended some other way, the signal must not reach pytest later
        killer.wait()
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["stop_reason"] == "interrupted" and summary["sim_time_s"] < 1000
    assert [p.name for p in tmp_path.iterdir() if p.name not in ("long.toml", "s.json")] == []
