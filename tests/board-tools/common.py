"""What the board-tool tests share: where things are, running a tool with a
time-out, reading PNG files back, finding stray processes."""
import json
import os
import struct
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
TOOLS = os.path.join(SOURCE, "tools")
BUILD = os.environ.get("TESSMERE_BUILD_DIR") or os.path.join(SOURCE, "build")
ELF = os.path.join(BUILD, "tessmere.elf")
# The image may be a link into the firmware build; its map and objects lie
# beside the real file.
FIRMWARE_DIR = os.path.dirname(os.path.realpath(ELF))
MAP = os.path.join(FIRMWARE_DIR, "tessmere.map")
ARM_DIR = os.path.join(FIRMWARE_DIR, "arm")
SIM = os.path.join(BUILD, "tessmere-sim")
SUMMARY_SCHEMA = os.path.join(SOURCE, "sim", "output", "summary.schema.json")

sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)


def tool(name, *args, timeout=120, env=None, **kw):
    """Runs tools/<name>; returns the CompletedProcess (text)."""
    return subprocess.run([sys.executable, os.path.join(TOOLS, name), *args], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, env=env, **kw)


def need_firmware():
    if not os.path.isfile(ELF):
        raise unittest.SkipTest(f"{ELF} is not built")


def read_png(path):
    """(width, height, bit depth, colour type, rows) of a non-interlaced PNG;
    checks the signature, every chunk's CRC and the filter bytes."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG signature")
    pos, chunks = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"bad CRC in {kind!r}")
        chunks.append((kind, body))
        pos += 12 + length
    if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("IHDR must come first and IEND last")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if interlace:
        raise ValueError("interlaced")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width + 1
    if len(raw) != stride * height:
        raise ValueError(f"{len(raw)} bytes of image data for {width}x{height}")
    rows, prev = [], bytes(width)
    for y in range(height):
        f, line = raw[y * stride], bytearray(raw[y * stride + 1:(y + 1) * stride])
        if f > 4:
            raise ValueError(f"filter {f} does not exist")
        for x in range(width):
            a = line[x - 1] if x else 0
            b, c = prev[x], prev[x - 1] if x else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = rows[-1]
    return width, height, depth, colour, rows


def processes_mentioning(text):
    """pids of processes whose command line contains text."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def summary_validator():
    """A validator of run summaries against summary.schema.json (jsonschema is
    installed by tools/setup.sh as Debian's python3-jsonschema)."""
    try:
        import jsonschema
    except ImportError:  # an interpreter of our own (pyenv) beside Debian's
        sys.path.append("/usr/lib/python3/dist-packages")
        import jsonschema
    schema = json.load(open(SUMMARY_SCHEMA))
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def read_summary(path):
    """A run summary, held to its schema: raises AssertionError naming every
    place where it departs from it."""
    summary = json.load(open(path))
    errors = [f"{e.json_path}: {e.message}" for e in summary_validator().iter_errors(summary)]
    if errors:
        raise AssertionError(f"{path} does not follow {SUMMARY_SCHEMA}:\n  " + "\n  ".join(errors))
    return summary
