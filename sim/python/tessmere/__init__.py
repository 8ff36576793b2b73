"""The Tessmere camera board, simulated, running the real firmware image.

    m = tessmere.Machine(scene='pattern:bars')
    m.run(frames=1)
    m.frame()          # the 6016 bytes of Camera_Picture
    m.frame_array()    # the same as 94 x 128 gray levels (NumPy)

The board itself is the compiled module tessmere._tessmere; this package
adds what is plain Python, such as the pytest plugin that runs each
firmware test under both timing bounds (tessmere.pytest_plugin).
"""
from . import _tessmere
from ._tessmere import *  # noqa: F401,F403

# What the board's classes say they belong to: tessmere, as users import it.
for _name in dir(_tessmere):
    _obj = getattr(_tessmere, _name)
    if isinstance(_obj, type):
        try:
            _obj.__module__ = __name__
        except (AttributeError, TypeError):
            pass
del _name, _obj
