"""The quillmere command on PX4 ULog logs: dump gives each packet's topic
instance and the logged strings; the commands that do not read ULog yet say
so, and write nothing."""
import csv
import io
import json

import pytest

from clihelpers import quillmere
from ulogwriter import two_instance_log


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    data, rows, strings = two_instance_log()
    path = tmp_path_factory.mktemp("ulog") / "flight.ulg"
    path.write_bytes(data)
    return path, rows, strings


def test_dump_text_names_the_instance(written):
    path, rows, strings = written
    run = quillmere("dump", path, "--types", "sensor")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    expected = [r for pair in zip(rows[("sensor", 0)], rows[("sensor", 1)]) for r in pair]
    assert len(lines) == len(expected)
    for i, (line, row) in enumerate(zip(lines, expected)):
        assert line.startswith(f"{row['timestamp'] / 1e6} sensor _multi_id={i % 2} timestamp={row['timestamp']} ")


def test_dump_jsonl_gives_strings_with_level_and_tag(written):
    path, _, strings = written
    run = quillmere("dump", path, "--types", "logging", "--output", "jsonl")
    assert run.returncode == 0, run.stderr
    records = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["fields"] for r in records] == strings
    assert {(r["protocol"], r["packet_type"], r["name"]) for r in records} == {("ulog", 0xFFFF, "logging")}


def test_dump_csv_leads_with_the_instance(written):
    path, rows, _ = written
    run = quillmere("dump", path, "--types", "esc", "--output", "csv")
    assert run.returncode == 0, run.stderr
    table = list(csv.reader(io.StringIO(run.stdout)))
    assert table[0][:3] == ["time", "_multi_id", "timestamp"]
    assert [int(r[2]) for r in table[1:]] == [r["timestamp"] for r in rows[("esc", 0)]]


@pytest.mark.parametrize("command", [
    ["info"], ["params"], ["check"], ["report", "-o", "{out}.html"], ["cut", "-o", "{out}.ulg"],
    ["export", "--to", "{out}"]])
def test_commands_that_do_not_read_ulog_say_so(written, tmp_path, command):
    path, _, _ = written
    out = tmp_path / "out"
    args = [a.replace("{out}", str(out)) for a in command]
    run = quillmere(args[0], path, *args[1:])
    assert run.returncode != 0
    assert "a PX4 ULog log, which this command does not read yet" in run.stderr
    assert "Traceback" not in run.stderr
    assert not any(p.is_file() for p in tmp_path.rglob("*"))
