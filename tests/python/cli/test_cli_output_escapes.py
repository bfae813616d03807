"""Every byte the command prints or writes as text is shown, never acted on:
SQL results as CSV and JSON lines, the manifest of an export and the paths
the writers print hold no raw control character, line separator or
bidirectional override, and what was escaped reads back as it was."""
import json

import pytest

from clihelpers import quillmere
from logwriters import DataFlashWriter

from quillmere_flight.text import json_line

# ESC, BEL, an OSC 52 clipboard write, an OSC 0 title, CR, U+2028, a bidi override.
NASTY = "\x1b[2J\x07\x1b]52;c;ZXZpbA==\x07\x1b]0;t\x07\rA\u2028B\u202e"


def nasty_log():
    w = DataFlashWriter()
    w.fmt(0x81, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x81, 1_000_000, NASTY)
    return w.data()


def printable(text):
    return all(line.isprintable() for line in text.split("\n"))


@pytest.mark.parametrize("output", ["csv", "jsonl", "table"])
def test_sql_output_holds_no_raw_control_character(output, tmp_path):
    pytest.importorskip("duckdb")
    log = tmp_path / "nasty.bin"
    log.write_bytes(nasty_log())
    proc = quillmere("sql", log, "SELECT Message FROM MSG", "--output", output)
    assert proc.returncode == 0, proc.stderr
    assert printable(proc.stdout), repr(proc.stdout)
    assert "\\x1b" in proc.stdout or "\\u001b" in proc.stdout
    if output == "jsonl":  # JSON escapes: the line reads back as the log has it
        [line] = proc.stdout.splitlines()
        assert json.loads(line)["Message"] == NASTY


@pytest.mark.parametrize("value", [NASTY, {"k\u2029": ["\U000e0041", "é 日本"]}, "plain"])
def test_json_line_is_printable_and_reads_back(value):
    line = json_line(value)
    assert line.isprintable()
    assert json.loads(line) == value
    assert "é 日本" in json_line(["é 日本"])  # printable text stays as it is


def test_the_manifest_holds_a_nasty_log_name_escaped(tmp_path):
    log = tmp_path / f"a{NASTY.replace(chr(0x1b), 'E')}.bin".replace("/", "_")
    log.write_bytes(nasty_log())
    root = tmp_path / "set"
    proc = quillmere("export", log, "--to", root, "--output", "csv")
    assert proc.returncode == 0, proc.stderr
    text = (root / "_manifest.jsonl").read_text(encoding="utf-8")
    assert printable(text)
    assert json.loads(text.splitlines()[0])["source"] == str(log)
    assert printable(proc.stdout) and printable(proc.stderr)


@pytest.mark.parametrize("command, extra, suffix", [
    ("report", [], ".html"), ("cut", ["--to", "5"], ".bin"), ("plot", ["MSG.TimeUS"], ".png")])
def test_a_printed_output_path_is_escaped(command, extra, suffix, tmp_path):
    if command == "plot":
        pytest.importorskip("matplotlib")
    log = tmp_path / "nasty.bin"
    log.write_bytes(nasty_log())
    out = tmp_path / f"out\x1b]0;owned\x07\u2028{suffix}"
    proc = quillmere(command, log, *extra, "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert out.exists()
    assert printable(proc.stdout) and printable(proc.stderr), repr(proc.stdout)
    assert "out\\x1b]0;owned\\x07\\u2028" in proc.stdout
