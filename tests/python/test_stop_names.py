"""One name for each way a run stops: the summary's stop_reason, the
terminal's report and tessmere.Stop.reason say the same, and the schema
lists it, spelt in lower case with hyphens."""
import json
import os
import pathlib
import re
import subprocess

import pytest

import tessmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TESSMERE_BUILD_DIR", ROOT / "build"))
SIM = BUILD / "tessmere-sim"
IMAGES = BUILD / "test-images"
SCHEMA = json.loads((ROOT / "sim" / "output" / "summary.schema.json").read_text())
REASONS = SCHEMA["properties"]["stop_reason"]["enum"]

# Images that end each in their own way (tests/foreign/exit.cpp), and the name of that end.
ENDS = [
    ("foreign-exit-ok", "exited"),
    ("foreign-end-bkpt", "bkpt-instruction"),
    ("foreign-end-reset", "reset-requested"),
    ("foreign-end-wait", "settled"),
]


@pytest.mark.parametrize("image, name", ENDS)
def test_the_summary_the_report_and_python_name_a_stop_alike(tmp_path, image, name):
    elf = IMAGES / f"{image}.elf"
    summary = tmp_path / "s.json"
    r = subprocess.run([str(SIM), "run", str(elf), "--json", str(summary)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 0, r.stderr
    stop_reason = json.loads(summary.read_text())["stop_reason"]
    reported = re.search(r"^stopped: (\S+) \(", r.stdout, re.M)
    assert reported, r.stdout
    python = tessmere.Machine(str(elf)).run().reason
    assert (stop_reason, reported[1], python) == (name, name, name)
    assert name in REASONS


def test_the_schema_spells_every_reason_one_way():
    assert REASONS and all(re.fullmatch(r"[a-z]+(-[a-z]+)*", r) for r in REASONS), REASONS
    assert len(set(REASONS)) == len(REASONS)
