"""The quillmere command, run as a user runs it: a separate process.

What the command prints is compared with what the readers give for the same
file, read by the readers themselves; parameters are gathered here from the
packets independently of the command's own code.
"""
import csv
import fcntl
import io
import json
import math
import os
import re
import struct
import subprocess
import warnings
import sys
import termios
import warnings
from pathlib import Path

import pytest

import Quillmere
from clihelpers import EXAMPLES, SAMPLE_BIN, SAMPLE_TLOG, damaged, log_cases, log_format, quillmere
from conftest import DATA_DIR, real_logs
from logwriters import DataFlashWriter, mavlink_message

def is_dataflash(path):
    return path.suffix.lower() == ".bin"


def reader_packets(path, dialect="common"):
    if is_dataflash(path):
        reader = Quillmere.data_flash_reader(str(path))
    else:
        reader = Quillmere.mavlink_reader(str(path), dialect=dialect)
    return list(reader())


def finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [finite(v) for v in value]
    return value


def as_records(packets):
    return [(p.name, p.packet_type, p.protocol, {k: finite(v) for k, v in p.items()})
            for p in packets]


@pytest.fixture(scope="module")
def damaged_logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("damaged")
    logs = {}
    for source in (SAMPLE_BIN, SAMPLE_TLOG):
        path = folder / f"damaged_{source.name}"
        path.write_bytes(damaged(source.read_bytes(), seed=source.name))
        logs[path.name] = path
    return logs


def resolve(log, damaged_logs):
    return damaged_logs[log] if isinstance(log, str) else log


# ---------------------------------------------------------------- dump

def float32_equal(a, b):
    """Whether b is a float32 value that a gives back when stored as float32."""
    try:
        return struct.unpack("<f", struct.pack("<f", a))[0] == b == \
            struct.unpack("<f", struct.pack("<f", b))[0]
    except OverflowError:
        return False


def same_stored(got, want):
    """Equal, a float32 written in its fewest digits counting as its value."""
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and \
            all(same_stored(g, w) for g, w in zip(got, want))
    if isinstance(want, float) and isinstance(got, (int, float)) and got != want:
        return float32_equal(float(got), want)
    return got == want


def assert_same_records(got, expected):
    assert [r[:3] for r in got] == [r[:3] for r in expected]
    for g, e in zip(got, expected):
        assert list(g[3]) == list(e[3]), e[0]
        for key in e[3]:
            assert same_stored(g[3][key], e[3][key]), (e[0], key, g[3][key], e[3][key])


def undecoded_note(path, dialect):
    """The one line dump writes for frames outside the dialect, or ""."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        list(Quillmere.packets(path, dialect=dialect))
    # Only the reader's own: the test process's garbage (an unclosed file of
    # another test, collected meanwhile) is no part of what dump says.
    return "".join(f"quillmere dump: {w.message}\n" for w in caught
                   if not issubclass(w.category, ResourceWarning))


@pytest.mark.parametrize("log,dialect", log_cases(lambda p: f"damaged_{p.name}"))
def test_dump_jsonl_gives_back_the_readers_packets(log, dialect, damaged_logs):
    path = resolve(log, damaged_logs)
    proc = quillmere("dump", path, "--output", "jsonl", "--dialect", dialect)
    assert (proc.returncode, proc.stderr) == (0, undecoded_note(path, dialect))
    got = [json.loads(line) for line in proc.stdout.splitlines()]
    expected = reader_packets(path, dialect)
    assert_same_records([(r["name"], r["packet_type"], r["protocol"], r["fields"]) for r in got],
                        as_records(expected))
    # The time and the sender: the packet's own boot time field, and the
    # frame header columns of the log's tables, type by type.
    headers = {}
    if not is_dataflash(path):
        pytest.importorskip("pyarrow")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for name, table in Quillmere.read_tables(path, dialect=dialect).items():
                columns = table.to_arrow()
                headers[name] = iter(zip(columns.column("_sysid").to_pylist(),
                                         columns.column("_compid").to_pylist()))
    for r, p in zip(got, expected):
        own = p["TimeUS"] / 1e6 if "TimeUS" in p else \
            p["time_boot_ms"] / 1e3 if "time_boot_ms" in p else None
        if own is not None:
            assert r["time"] == own, r
        if headers:
            assert (r["sysid"], r["compid"]) == next(headers[p.name]), r
        else:
            assert "sysid" not in r


TEXT_PAIR = re.compile(r' (\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def parse_text_line(line):
    """TIME NAME field=value ...: text in double quotes, numbers as Python
    writes them; a MAVLink sender's ids are fields _sysid and _compid."""
    time, _, line = line.partition(" ")
    # A packet stamped before its sender's first timed frame may lie just
    # before that frame's boot time, below 0.
    assert time == "-" or math.isfinite(float(time)), time
    name, _, rest = line.partition(" ")
    fields = {}
    for key, text in TEXT_PAIR.findall(" " + rest):
        if text.startswith('"'):
            fields[key] = json.loads(text)
        else:
            try:
                fields[key] = int(text)
            except ValueError:
                fields[key] = float(text)
    assert TEXT_PAIR.sub("", " " + rest) == "", line
    return name, fields


@pytest.mark.parametrize("log,types,fold", [
    (SAMPLE_BIN, "GPS,MSG", False),
    (SAMPLE_TLOG, "HEARTBEAT,Gps_Raw_Int,statustext", True),
], ids=["dataflash", "tlog"])
def test_dump_text_of_the_types_asked_for(log, types, fold):
    wanted = {t.lower() if fold else t for t in types.split(",")}
    expected = [p for p in reader_packets(log)
                if (p.name.lower() if fold else p.name) in wanted]
    assert {p.name.lower() if fold else p.name for p in expected} == wanted

    proc = quillmere("dump", log, "--types", types)
    assert (proc.returncode, proc.stderr) == (0, "")
    got = [parse_text_line(line) for line in proc.stdout.splitlines()]
    if fold:
        for _, fields in got:
            assert (fields.pop("_sysid"), fields.pop("_compid")) == (1, 1)
    assert_same_records([(n, 0, "", f) for n, f in got], [(p.name, 0, "", dict(p)) for p in expected])


@pytest.mark.parametrize("log,asked", [
    (SAMPLE_BIN, ["GPS", "gps", "Gps", "MSG", "msg", "NOPE"]),
    (SAMPLE_TLOG, ["HEARTBEAT", "heartbeat", "Gps_Raw_Int", "ATTITUDE", "attitudE", "nope",
                   "heartbeat\u0130", "h\u00c9artbeat"]),
], ids=["dataflash", "tlog"])
def test_command_matches_type_names_as_the_library_does(log, asked):
    # The library's own filter (read_tables' types) is the oracle for the key
    # the commands and the report match by: a name asked for finds a table
    # exactly when their keys meet.
    from Quillmere import type_key

    fmt = log_format(log)
    names = list(Quillmere.read_tables(str(log)))
    for name in asked:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            found = list(Quillmere.read_tables(str(log), types=[name]))
        assert found == [n for n in names if type_key(n, fmt) == type_key(name, fmt)], name


@pytest.mark.parametrize("log,kind", [
    (SAMPLE_BIN, "GPS"),
    (SAMPLE_TLOG, "attitude"),
    (DATA_DIR / "beast_sample.bin", "GPS"),
], ids=["sample.bin", "sample.tlog", "beast_sample.bin"])
def test_dump_csv_is_one_table_of_one_type(log, kind):
    if not log.exists():
        pytest.skip(f"{log} is absent (shared data)")
    expected = [p for p in reader_packets(log) if p.name == kind]
    assert expected
    proc = quillmere("dump", log, "--types", kind, "--output", "csv")
    assert (proc.returncode, proc.stderr) == (0, "")
    rows = list(csv.reader(io.StringIO(proc.stdout)))
    lead = ["time"] + ([] if is_dataflash(log) else ["_sysid", "_compid"])
    assert rows[0] == lead + list(expected[0])
    assert len(rows) == len(expected) + 1
    for row, p in zip(rows[1:], expected):
        values = row[len(lead):]
        assert len(values) == len(p)
        for text, want in zip(values, p.values()):
            got = type(want)(text) if isinstance(want, (int, float)) else text
            assert same_stored(got, want) or text == str(want), (text, want)


def test_dump_notes_a_requested_type_that_never_appears():
    proc = quillmere("dump", SAMPLE_BIN, "--types", "GPS,NOPE", "--output", "jsonl")
    assert proc.returncode == 0
    assert {json.loads(line)["name"] for line in proc.stdout.splitlines()} == {"GPS"}
    assert proc.stderr == f"quillmere dump: no packet of type 'NOPE' in {SAMPLE_BIN}\n"


def big_log(tmp_path, size):
    data = SAMPLE_BIN.read_bytes()
    path = tmp_path / "big.bin"
    path.write_bytes(data * (size // len(data) + 1))
    return path


def test_dump_into_head_ends_quietly(tmp_path):
    log = big_log(tmp_path, 4 << 20)
    first = reader_packets(SAMPLE_BIN)[0]
    proc = subprocess.run(
        ["bash", "-c", 'set -o pipefail; "$0" -m quillmere_cli dump "$1" | head -1',
         sys.executable, str(log)], capture_output=True, text=True, timeout=600)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.split(" ")[1] == first.name and proc.stdout.count("\n") == 1


# ---------------------------------------------------------------- params

def last_parameters(packets):
    values = {}
    for p in packets:
        if p.protocol == "data_flash" and p.name == "PARM":
            values[p["Name"]] = p["Value"]
        elif p.protocol == "mavlink" and p.name == "param_value":
            values[p["param_id"]] = p["param_value"]
    return values


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def crafted_parameter_logs(tmp_path):
    w = DataFlashWriter().fmt(0x81, "PARM", "QNf", "TimeUS,Name,Value")
    for t, (name, value) in enumerate([("WP_SPEED", 0.1), ("ARMING", 1.0), ("Z_LAST", -1e-5),
                                       ("WP_SPEED", 0.25), ("BIG", 3e9), ("ARMING", 0.0)]):
        w.packet(0x81, t, name, value)
    dataflash = tmp_path / "params.bin"
    dataflash.write_bytes(w.data())
    frames = [mavlink_message("PARAM_VALUE", seq=i, param_id=name, param_value=value,
                              param_type=9, param_count=3, param_index=i)
              for i, (name, value) in enumerate([("RATE", 0.3), ("MODE", 4.0), ("RATE", 2.5)])]
    tlog = tmp_path / "params.tlog"
    tlog.write_bytes(b"".join(struct.pack(">Q", 10**15 + i) + f for i, f in enumerate(frames)))
    return [dataflash, tlog]


def test_params_are_the_last_value_of_each_name_sorted(tmp_path):
    logs = crafted_parameter_logs(tmp_path) + [SAMPLE_BIN] + real_logs(".bin", ".tlog")
    for log in logs:
        expected = last_parameters(reader_packets(log))
        proc = quillmere("params", log)
        assert proc.returncode == 0, log
        pairs = [line.split(" ") for line in proc.stdout.splitlines()]
        assert [name for name, _ in pairs] == sorted(expected), log
        assert {name: float32(float(text)) for name, text in pairs} == \
            {name: float32(v) for name, v in expected.items()}, log
        assert proc.stderr == ("" if expected else
                               f"quillmere params: no parameters in {log}\n")


def test_params_of_crafted_logs_word_for_word(tmp_path):
    dataflash, tlog = crafted_parameter_logs(tmp_path)
    assert quillmere("params", dataflash).stdout == \
        "ARMING 0\nBIG 3000000000\nWP_SPEED 0.25\nZ_LAST -0.00001\n"
    assert quillmere("params", tlog).stdout == "MODE 4\nRATE 2.5\n"


@pytest.mark.parametrize("value,text", [
    (float32(0.1), "0.1"), (float32(-3.3), "-3.3"), (5200.0, "5200"), (-0.0, "0"),
    (float32(1e-5), "0.00001"), (float32(123456.79), "123456.79"), (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"), (7, "7"), (float("nan"), "nan"),
])
def test_parameter_values_are_written_short_and_plain(value, text):
    from quillmere_flight.parameters import format_value

    assert format_value(value) == text
    if math.isfinite(value):
        assert float32(float(text)) == float32(value)


# ---------------------------------------------------------------- formats

# The module recognises formats (test_log_stats.py); the command obeys
# what it is told.

def test_format_named_on_the_command_line_is_obeyed(tmp_path):
    # A tlog named like a DataFlash log is still a tlog; --format mavlink
    # reads it as a raw stream, which gives the same packets.
    renamed = tmp_path / "telemetry.bin"
    renamed.write_bytes(SAMPLE_TLOG.read_bytes())
    expected = as_records(reader_packets(SAMPLE_TLOG))
    for extra in ([], ["--format", "mavlink"], ["--format", "tlog"]):
        proc = quillmere("dump", renamed, "--output", "jsonl", *extra)
        assert (proc.returncode, proc.stderr) == (0, ""), extra
        records = [json.loads(line) for line in proc.stdout.splitlines()]
        assert_same_records([(r["name"], r["packet_type"], r["protocol"], r["fields"])
                             for r in records], expected)
    proc = quillmere("dump", renamed, "--format", "dataflash")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


# ---------------------------------------------------------------- usage

def test_version_and_help_of_every_command():
    script = Path(sys.executable).with_name("quillmere")
    proc = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (0, f"quillmere {Quillmere.__version__}\n")
    top = quillmere("--help")
    commands = ("info", "dump", "params", "export", "plot", "sql")
    assert top.returncode == 0 and all(c in top.stdout for c in commands)
    for command in commands:
        proc = quillmere(command, "--help")
        assert proc.returncode == 0 and proc.stderr == ""
        assert proc.stdout.startswith(f"usage: quillmere {command} ")
        assert "--format" in proc.stdout and "--dialect" in proc.stdout


def bad_usage_cases():
    log = SAMPLE_BIN
    text = EXAMPLES / "decode.py"
    cases = [
        ([], 2, "quillmere: no command given (the commands are: info, dump, params, export, "
                "plot, sql, check, report, cut, view, modes)"),
        (["bogus", log], 2, "quillmere: unknown command 'bogus'"),
        (["dump"], 2, "quillmere dump: the following arguments are required: LOG"),
        (["params", log, "--bogus"], 2,
         "quillmere params: unknown option or extra argument: --bogus"),
        (["dump", log, log], 2, f"quillmere dump: unknown option or extra argument: {log}"),
        (["dump", log, "--output", "xml"], 2,
         "quillmere dump: argument --output: invalid choice: 'xml'"),
        (["dump", log, "--output", "csv"], 2,
         "quillmere dump: --output csv needs exactly one type"),
        (["dump", log, "--output", "csv", "--types", "GPS,IMU"], 2,
         "quillmere dump: --output csv needs exactly one type"),
        (["dump", log, "--types", ","], 2, "quillmere dump: --types names no type"),
        (["dump", log, "--dialect", "nope"], 2,
         "quillmere dump: unknown MAVLink dialect 'nope'; the dialects are: "),
        (["params", log, "--format", "px4"], 2,
         "quillmere params: argument --format: invalid choice: 'px4'"),
        (["info", log, "--format", "ulog"], 1,
         f"quillmere info: {log}: not a ULog log: its first bytes are not the ULog header"),
        (["params", log, "--format", "ulog"], 1,
         f"quillmere params: {log}: not a ULog log: its first bytes are not the ULog header"),
        (["dump", log, "--format", "ulog"], 1,
         f"quillmere dump: {log}: not a ULog log: its first bytes are not the ULog header"),
        (["dump", "no/such/log.bin"], 1, "quillmere dump: no/such/log.bin: no such file"),
        (["params", EXAMPLES], 1, f"quillmere params: {EXAMPLES}: is a directory"),
        (["dump", text], 1,
         f"quillmere dump: {text}: unrecognised log format (it begins 22 22 22 44 65 63 6f 64)"),
        (["params", "/dev/null"], 1, "quillmere params: /dev/null: the file is empty"),
        (["dump", "/proc/self/mem"], 1,
         "quillmere dump: /proc/self/mem: cannot read: Input/output error"),
        (["info", "--json"], 2, "quillmere info: the following arguments are required: LOG"),
        (["info", log, "--dialect", "nope"], 2,
         "quillmere info: unknown MAVLink dialect 'nope'"),
        (["info", "no/such/log.bin"], 1, "quillmere info: no/such/log.bin: no such file"),
        (["info", EXAMPLES], 1, f"quillmere info: {EXAMPLES}: is a directory"),
        (["export", log], 2, "quillmere export: the following arguments are required: --to"),
        (["export", log, "--to", "out", "--jobs", "0"], 2,
         "quillmere export: argument --jobs: needs at least 1 process, not 0"),
        (["export", log, "--to", "out", "--jobs", "two"], 2,
         "quillmere export: argument --jobs: not a number of processes: 'two'"),
        (["export", log, "--to", "out", "--jobs", "2", "--dask", "tcp://127.0.0.1:9"], 2,
         "quillmere export: argument --dask: not allowed with argument --jobs"),
        (["export", log, "--to", "out", "--output", "xml"], 2,
         "quillmere export: argument --output: invalid choice: 'xml'"),
        (["export", log, "--to", "out", "--types", ","], 2,
         "quillmere export: --types names no type"),
        (["export", log, "--to", log], 2, f"quillmere export: --to {log}: not a folder"),
        (["export", log, log, "--to", "out"], 2, f"quillmere export: {log} is given twice"),
        (["export", log, "--to", "out", "--output", "gpx", "--types", "GPS"], 2,
         "quillmere export: --output gpx writes the flight path: --types does not apply"),
        (["sql", log], 2, "quillmere sql: the following arguments are required: QUERY"),
        (["sql", log, " "], 2, "quillmere sql: the query is empty"),
        (["sql", log, "SELEC 1"], 2, "quillmere sql: the query failed: Parser Error"),
    ]
    ids = [" ".join(getattr(a, "name", a) for a in args) or "nothing" for args, _, _ in cases]
    return [pytest.param(*case, id=i) for case, i in zip(cases, ids)]


@pytest.mark.parametrize("args,status,message", bad_usage_cases())
def test_bad_usage_and_bad_logs_are_one_line_and_a_status(args, status, message):
    proc = quillmere(*args)
    assert (proc.returncode, proc.stdout) == (status, "")
    assert proc.stderr.startswith(message) and proc.stderr.count("\n") == 1, proc.stderr
    assert proc.stderr.endswith("\n")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file whatever its permissions")
def test_unreadable_log(tmp_path):
    log = tmp_path / "locked.bin"
    log.write_bytes(SAMPLE_BIN.read_bytes())
    log.chmod(0)
    proc = quillmere("dump", log)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"quillmere dump: {log}: cannot open: Permission denied\n"


# ---------------------------------------------------------------- progress

def run_with_terminal_stderr(args):
    """Runs the command with standard error on a pseudo-terminal; returns what it showed."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        proc = subprocess.run([sys.executable, "-m", "quillmere_cli", *map(str, args)],
                              stdout=subprocess.PIPE, stderr=slave, timeout=600)
    finally:
        os.close(slave)
    shown = b""
    try:
        while True:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            shown += chunk
    except OSError:
        pass  # the terminal is gone once everything was read
    finally:
        os.close(master)
    return proc, shown.decode(errors="replace")


def test_progress_bar_on_a_terminal_for_a_big_log_only(tmp_path):
    pytest.importorskip("tqdm", reason="the progress bar needs tqdm (the 'progress' extra)")
    big = big_log(tmp_path, 5 << 20)
    proc, shown = run_with_terminal_stderr(["params", big])
    assert proc.returncode == 0 and proc.stdout
    assert "%|" in shown and "B/s" in shown
    proc, shown = run_with_terminal_stderr(["params", SAMPLE_BIN])
    assert (proc.returncode, shown) == (0, "")
    proc = quillmere("params", big)
    assert (proc.returncode, proc.stderr) == (0, "")
