"""A firmware test in ten lines: the bars scene, captured by the real image
on the simulated board, is exactly the host's conversion of its bytes.
Run it with:  PYTHONPATH=build/python /usr/bin/python3 -m pytest examples"""
import tessmere


def test_bars_are_captured_exactly():
    m = tessmere.Machine(scene="pattern:bars")           # build/tessmere.elf, timed camera
    assert m.run(frames=1).reason == "frames"
    assert m.fidelity().exact                             # every camera byte taken once
    assert m.frame() == tessmere.expected_frame(tessmere.scene_stream("pattern:bars"))
    assert m.primask == 1                                 # interrupts masked during the capture
