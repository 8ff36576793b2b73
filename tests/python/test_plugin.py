"""tessmere.pytest_plugin as a user meets it: the example test runs under
both timing bounds by default, each run of a test is really under its
bound, a failure under one bound fails that run only, and bad options are
named."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import tessmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TESSMERE_BUILD_DIR", ROOT / "build"))


def pytest_run(folder, *args):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", str(folder), *args],
                          capture_output=True, text=True, env=env, cwd=folder, stdin=subprocess.DEVNULL, timeout=240)


def test_the_example_runs_once_under_each_bound_and_engine_by_default():
    r = pytest_run(ROOT / "examples")
    assert r.returncode == 0, r.stdout + r.stderr
    several = len(tessmere.ENGINES) > 1
    for engine in tessmere.ENGINES:
        for bound in ("best", "worst"):
            test_id = f"{bound}-{engine}" if several else bound
            assert f"test_capture.py::test_bars_are_captured_exactly[{test_id}] PASSED" in r.stdout
            assert f"{bound} ({engine}): 1 passed" in r.stdout
    assert "typical" not in r.stdout.split("tessmere: bounds", 1)[1]
    assert f"tessmere: bounds best, worst; engines {', '.join(tessmere.ENGINES)}" in r.stdout


# A user's tests, written to a folder of their own: what each run saw is
# written out, so the bound is checked on the machine, not on the test's id.
USER_TESTS = '''
import json, os

def test_records_its_machine(machine, tessmere_bound, tessmere_engine):
    machine.scene = "pattern:checker"
    assert machine.run(frames=1).reason == "frames"
    name = "seen-" + tessmere_bound + "-" + tessmere_engine + ".json"
    with open(os.path.join(os.path.dirname(__file__), name), "w") as f:
        json.dump({"timing": machine.timing, "engine": machine.engine, "cycles": machine.cycles}, f)

def test_holds_under_the_best_bound_only(machine):
    assert machine.timing != "worst"

def test_untouched_by_the_plugin():
    pass

def test_the_timing_is_the_plugins(make_machine):
    make_machine(timing="typical")

def test_the_engine_is_the_plugins(make_machine):
    make_machine(engine="interp")
'''


@pytest.fixture
def user_folder(tmp_path):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["tessmere.pytest_plugin"]\n')
    (tmp_path / "test_user.py").write_text(USER_TESTS)
    return tmp_path


@pytest.mark.parametrize("args, bounds, engines", [([], ["best", "worst"], list(tessmere.ENGINES)),
                                                   (["--tessmere-bounds", "worst"], ["worst"], list(tessmere.ENGINES)),
                                                   (["--tessmere-bounds", "typical,best", "--tessmere-engines", "interp"],
                                                    ["typical", "best"], ["interp"])])
def test_each_run_is_under_its_bound_and_engine_and_fails_alone(user_folder, args, bounds, engines):
    r = pytest_run(user_folder, *args)
    assert r.returncode == 1, r.stdout + r.stderr
    out = r.stdout
    targets = [(b, e) for e in engines for b in bounds]
    seen = {t: json.loads((user_folder / f"seen-{t[0]}-{t[1]}.json").read_text()) for t in targets}
    assert {t: (s["timing"], s["engine"]) for t, s in seen.items()} == {t: t for t in targets}
    assert sorted(p.name for p in user_folder.glob("seen-*.json")) == sorted(f"seen-{b}-{e}.json" for b, e in targets)
    for e in engines:
        if {"best", "worst"} <= set(bounds):
            assert seen[("worst", e)]["cycles"] > seen[("best", e)]["cycles"], "the worst bound costs more cycles"
        # The engines agree to the cycle.
        for b in bounds:
            assert seen[(b, e)]["cycles"] == seen[(b, engines[0])]["cycles"]
    for b, e in targets:
        test_id = f"{b}-{e}" if len(engines) > 1 else b
        assert f"test_records_its_machine[{test_id}] PASSED" in out
        verdict = "FAILED" if b == "worst" else "PASSED"
        assert f"test_holds_under_the_best_bound_only[{test_id}] {verdict}" in out
        assert f"test_the_timing_is_the_plugins[{test_id}] FAILED" in out
        assert f"test_the_engine_is_the_plugins[{test_id}] FAILED" in out
    assert "test_user.py::test_untouched_by_the_plugin PASSED" in out
    assert "the timing bound is the plugin's" in out
    assert "the engine is the plugin's" in out


@pytest.mark.parametrize("args, message", [(["--tessmere-bounds", "fastest"], "'fastest' is not one of best, typical, worst"),
                                           (["--tessmere-bounds", ","], "no name given"),
                                           (["--tessmere-engines", "fast"], f"'fast' is not one of {', '.join(tessmere.ENGINES)}")])
def test_a_bad_option_is_named(user_folder, args, message):
    r = pytest_run(user_folder, *args)
    assert r.returncode == 4, r.stdout + r.stderr
    assert message in r.stderr
