"""A pytest plugin that makes a firmware test a claim under every timing
bound: each test that takes the `machine` fixture (or `make_machine`, or
`tessmere_bound`) runs once per timing bound and per engine.

    # conftest.py
    pytest_plugins = ["tessmere.pytest_plugin"]

    # test_capture.py
    def test_bars_are_captured_exactly(machine):
        machine.scene = "pattern:bars"
        assert machine.run(frames=1).reason == "frames"
        assert machine.fidelity().exact

    $ pytest examples                              # test_...[best], test_...[worst]
    $ pytest examples --tessmere-bounds worst      # one bound, while working on it

Options: --tessmere-bounds (default best,worst; any of best, typical,
worst), --tessmere-engines (default: every engine this build has,
tessmere.ENGINES: interp, and jit on x86-64 hosts), --tessmere-firmware
(default tessmere.FIRMWARE). With more than one engine a test's id names
both ([best-jit]). The summary at the end counts the outcomes under each
bound and engine.
"""
import pytest

import tessmere

BOUNDS = ("best", "typical", "worst")
DEFAULT_BOUNDS = ("best", "worst")
# Each engine this build can run the core with, and the Machine keyword
# arguments that choose it: the board's own list, so a new engine's tests
# run under it too.
ENGINES = {name: {"engine": name} for name in tessmere.ENGINES}


def _names(text, known, option):
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise pytest.UsageError(f"{option}: no name given (any of {', '.join(known)})")
    for n in names:
        if n not in known:
            raise pytest.UsageError(f"{option}: '{n}' is not one of {', '.join(known)}")
    return list(dict.fromkeys(names))


def pytest_addoption(parser):
    group = parser.getgroup("tessmere", "the simulated Tessmere board")
    group.addoption("--tessmere-bounds", default=",".join(DEFAULT_BOUNDS), metavar="LIST",
                    help="timing bounds each firmware test runs under (default: best,worst; any of best, typical, worst)")
    group.addoption("--tessmere-engines", default=",".join(ENGINES), metavar="LIST",
                    help=f"engines each firmware test runs on (default: all of {', '.join(ENGINES)})")
    group.addoption("--tessmere-firmware", default="", metavar="ELF",
                    help="the firmware image the machines load (default: tessmere.FIRMWARE)")


def _targets(config):
    bounds = _names(config.getoption("tessmere_bounds"), BOUNDS, "--tessmere-bounds")
    engines = _names(config.getoption("tessmere_engines"), list(ENGINES), "--tessmere-engines")
    return [(b, e) for e in engines for b in bounds], len(engines) > 1


def pytest_configure(config):
    config._tessmere_targets = _targets(config)
    config._tessmere_outcomes = {}


def pytest_report_header(config):
    targets, _ = config._tessmere_targets
    firmware = config.getoption("tessmere_firmware") or tessmere.FIRMWARE
    return (f"tessmere: bounds {', '.join(dict.fromkeys(b for b, _ in targets))}; "
            f"engines {', '.join(dict.fromkeys(e for _, e in targets))}; firmware {firmware}")


def pytest_generate_tests(metafunc):
    if "tessmere_target" not in metafunc.fixturenames:
        return
    targets, name_engine = metafunc.config._tessmere_targets
    ids = [f"{b}-{e}" if name_engine else b for b, e in targets]
    metafunc.parametrize("tessmere_target", targets, ids=ids, indirect=True)


@pytest.fixture
def tessmere_target(request):
    """(bound, engine) of this run of the test."""
    return request.param


@pytest.fixture
def tessmere_bound(tessmere_target):
    """The timing bound this run of the test is under: 'best', 'typical' or 'worst'."""
    return tessmere_target[0]


@pytest.fixture
def tessmere_engine(tessmere_target):
    """The engine this run of the test is on."""
    return tessmere_target[1]


@pytest.fixture
def make_machine(request, tessmere_target):
    """make_machine(**settings): a new tessmere.Machine at reset under this
    run's bound and engine; settings as tessmere.Machine takes them (scene,
    mode, faults, camera_timing, camera, skip), but not timing, which is the
    plugin's."""
    bound, engine = tessmere_target
    firmware = request.config.getoption("tessmere_firmware")

    def make(firmware_path="", **settings):
        if "timing" in settings:
            raise TypeError("make_machine: the timing bound is the plugin's (--tessmere-bounds); "
                            "a test of one bound makes its tessmere.Machine itself")
        if "engine" in settings:
            raise TypeError("make_machine: the engine is the plugin's (--tessmere-engines); "
                            "a test of one engine makes its tessmere.Machine itself")
        return tessmere.Machine(firmware_path or firmware, timing=bound, **ENGINES[engine], **settings)

    return make


@pytest.fixture
def machine(make_machine):
    """A tessmere.Machine with the firmware loaded, at reset, under this run's
    bound and engine; set its scene, mode or faults before running it."""
    return make_machine()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    target = getattr(item, "callspec", None) and item.callspec.params.get("tessmere_target")
    if target is None:
        return
    if report.when == "call" or (report.when == "setup" and report.outcome != "passed"):
        counts = item.config._tessmere_outcomes.setdefault(tuple(target), {})
        counts[report.outcome] = counts.get(report.outcome, 0) + 1


def pytest_terminal_summary(terminalreporter, config):
    outcomes = config._tessmere_outcomes
    if not outcomes:
        return
    terminalreporter.section("tessmere: outcomes per timing bound")
    for (bound, engine), counts in sorted(outcomes.items()):
        text = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
        terminalreporter.write_line(f"{bound} ({engine}): {text}")
