"""The engine, chosen each way a run can be described: the command line
(--engine), a scenario key (engine) and the Python module (engine=). The
translator gives the interpreter's run to the cycle and the instruction,
every way, and the summary records the engine used."""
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


def sim(*args, cwd):
    return subprocess.run([str(SIM), "run", str(ELF), "-q", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)


def summary(tmp_path):
    s = json.loads((tmp_path / "s.json").read_text())
    return s["cycles"], s["instructions"], s["engine"]


def by_command_line(tmp_path, engine):
    r = sim("--mode", "timed", "--frames", "1", "--engine", engine, "--json", "s.json", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return summary(tmp_path)


def by_scenario(tmp_path, engine):
    (tmp_path / "run.toml").write_text(f'mode = "timed"\nframes = 1\nengine = "{engine}"\njson = "s.json"\n')
    r = sim("--scenario", "run.toml", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return summary(tmp_path)


def by_python(tmp_path, engine):
    m = tessmere.Machine(tessmere.FIRMWARE, mode="timed", engine=engine)
    assert m.run(frames=1).reason == "frames"
    return m.cycles, m.instructions, m.engine


WAYS = {"command line": by_command_line, "scenario": by_scenario, "python": by_python}


@pytest.mark.parametrize("way", WAYS)
def test_each_way_of_choosing_the_jit_gives_the_interpreters_run_and_records_it(tmp_path, way):
    interp = WAYS[way](tmp_path, "interp")
    jit = WAYS[way](tmp_path, "jit")
    assert interp[2] == "interp" and jit[2] == "jit"
    assert interp[:2] == jit[:2], f"cycles and instructions: interpreter {interp[:2]}, jit {jit[:2]}"


def test_an_unknown_engine_is_refused_by_name(tmp_path):
    r = sim("--engine", "qemu", cwd=tmp_path)
    assert r.returncode == 2 and "--engine" in r.stderr
    with pytest.raises(tessmere.InputError, match="engine 'qemu'"):
        tessmere.Machine(tessmere.FIRMWARE, engine="qemu")
