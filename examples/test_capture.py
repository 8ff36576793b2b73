"""A firmware test in ten lines: the bars scene, captured by the real image
on the simulated board, is exactly the host's conversion of its bytes,
under the best and the worst timing bound (the `machine` fixture of
tessmere.pytest_plugin, named in conftest.py, runs it once under each, on
each engine the build has).
Run it with:  PYTHONPATH=build/python /usr/bin/python3 -m pytest examples"""
import tessmere


def test_bars_are_captured_exactly(machine):
    machine.scene = "pattern:bars"                        # build/tessmere.elf, timed camera
    assert machine.run(frames=1).reason == "frames"
    assert machine.fidelity().exact                       # every camera byte taken once
    assert machine.frame() == tessmere.expected_frame(tessmere.scene_stream("pattern:bars"))
    assert machine.primask == 1                           # interrupts masked during the capture
