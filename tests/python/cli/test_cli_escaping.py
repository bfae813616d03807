"""Text from a log never reaches the terminal, or a file another program
loads, as anything but printable characters: names, labels and messages that
hold escape sequences, newlines, line separators or bidirectional overrides
are shown escaped by every command, and parameter names that are none are
refused.

The logs are written here with names and labels chosen to do harm; the
readers' own decoding of them is the oracle for what the command shows.
"""
import json
import struct
import unicodedata

import pytest

import Quillmere
from clihelpers import quillmere
from logwriters import DataFlashWriter, mavlink_message

from quillmere_flight.text import escape

# ---------------------------------------------------------------- the escape


@pytest.mark.parametrize("text,shown", [
    ("plain ASCII, 0-9 and punctuation !?", "plain ASCII, 0-9 and punctuation !?"),
    ("accents é, 日本語, emoji \U0001F681", "accents é, 日本語, emoji \U0001F681"),
    ("back\\slash stays", "back\\slash stays"),
    ("\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"),
    ("X 1\nARMING_CHECK", "X 1\\nARMING_CHECK"),
    ("cr\rtab\tnul\0del\x7f", "cr\\rtab\\tnul\\x00del\\x7f"),
    ("C1 CSI \x9b and NEL \x85", "C1 CSI \\x9b and NEL \\x85"),
    ("line\u2028paragraph\u2029", "line\\u2028paragraph\\u2029"),
    ("bidi \u202eevil\u202c \u2066iso\u2069", "bidi \\u202eevil\\u202c \\u2066iso\\u2069"),
    ("zero\u200bwidth, bom \ufeff", "zero\\u200bwidth, bom \\ufeff"),
    ("nbsp\xa0, surrogate \udce9, tag \U000e0041", "nbsp\\xa0, surrogate \\udce9, "
                                                      "tag \\U000e0041"),
    ("", ""),
])
def test_escape_shows_every_unprintable_character_as_a_backslash_sequence(text, shown):
    assert escape(text) == shown


def test_every_code_point_escapes_to_printable_text_and_letters_stay():
    every = "".join(map(chr, range(0x110000)))
    shown = escape(every)
    assert shown.isprintable()
    assert escape(shown) == shown  # escaping twice changes nothing
    # Letters, digits, punctuation and symbols of every script are kept.
    kept = [c for c in every if unicodedata.category(c)[0] in "LNPSM"]
    assert escape("".join(kept)) == "".join(kept)


# ---------------------------------------------------------------- hostile logs

# Names and texts a hostile log may hold, with what each would do if printed.
HOSTILE = [
    "X 1\nARMING_CHECK",        # a parameter line of its own
    "\x1b[2J\x1b[H",            # clears the screen
    "A\u2028B",                 # a line break to Unicode-aware readers
    "\u202eKCEHC",              # shown right to left
    "R\rOVERWRITE",             # back to the start of the line
    "C1\x9b31m",               # an 8-bit CSI
    "TAB\tDEL\x7f",
]
# Parameter names that are valid as they are, at the edges of the rule.
VALID_PARAMETERS = ["ARMING_CHECK", "A" * 16, "Q_A_RAT_RLL_P", "SERIAL2_BAUD", "_9"]
INVALID_PARAMETERS = HOSTILE + ["lower_case", "SPACE NAME", "DASH-NAME", "É"]


def parameter_value(name):
    # Were the hostile name written as it is, its second line would read
    # "ARMING_CHECK 0", while the log's own ARMING_CHECK is 1.
    return 0.0 if name == HOSTILE[0] else 1.0


def utf8(text, size):
    raw = text.encode("utf-8")
    assert len(raw) <= size, text
    return raw


def hostile_dataflash(path):
    """A DataFlash log whose type name, labels, MSG texts and PARM names are hostile."""
    w = DataFlashWriter()
    w.fmt(0x81, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x82, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x83, b"\x1b[2J", "QB", "TimeUS,v")
    w.fmt(0x84, "LBL", "QBB", "TimeUS,a\x1b[31m,b\u2028".encode())
    t = 0
    for name in VALID_PARAMETERS + INVALID_PARAMETERS:
        w.packet(0x81, t, utf8(name, 16), parameter_value(name))
        t += 1
    for text in HOSTILE:
        w.packet(0x82, t, utf8(text, 64))
        t += 1
    w.packet(0x83, t, 7)
    w.packet(0x84, t, 1, 2)
    path.write_bytes(w.data())
    return path


def hostile_tlog(path):
    frames = [mavlink_message("PARAM_VALUE", seq=i, param_id=utf8(name, 16),
                              param_value=parameter_value(name),
                              param_type=9, param_count=1, param_index=i)
              for i, name in enumerate(VALID_PARAMETERS + INVALID_PARAMETERS)]
    frames += [mavlink_message("STATUSTEXT", severity=6, text=utf8(text, 50))
               for text in HOSTILE]
    start = 1_600_000_000 * 10**6
    path.write_bytes(b"".join(struct.pack(">Q", start + 1000 * i) + f
                              for i, f in enumerate(frames)))
    return path


WRITERS = {"bin": hostile_dataflash, "tlog": hostile_tlog}


def reader_packets(path):
    if path.suffix == ".bin":
        return list(Quillmere.data_flash_reader(str(path))())
    return list(Quillmere.mavlink_reader(str(path))())


def decoded_names(path):
    """The parameter names as the readers decode them (the oracle)."""
    names = set()
    for p in reader_packets(path):
        if p.name == "PARM":
            names.add(p["Name"])
        elif p.name == "param_value":
            names.add(p["param_id"])
    return names


def assert_printable(text):
    """Every line is printable: no character but the line ends acts on a terminal."""
    assert text.endswith("\n") or text == ""
    for line in text[:-1].split("\n"):
        assert line.isprintable(), repr(line)


@pytest.fixture(params=sorted(WRITERS))
def hostile_log(request, tmp_path):
    return WRITERS[request.param](tmp_path / f"hostile.{request.param}")


def test_params_writes_valid_names_only_and_names_the_others_escaped(hostile_log):
    assert decoded_names(hostile_log) == set(VALID_PARAMETERS + INVALID_PARAMETERS)
    valid, refused = sorted(VALID_PARAMETERS), sorted(INVALID_PARAMETERS)
    proc = quillmere("params", hostile_log)
    assert proc.returncode == 1
    # Exactly one line per valid name: nothing a name holds makes a line of its own.
    assert [line.split(" ")[0] for line in proc.stdout.splitlines()] == valid
    assert "ARMING_CHECK 1\n" in proc.stdout and "ARMING_CHECK 0" not in proc.stdout
    assert_printable(proc.stdout)
    assert_printable(proc.stderr)
    [message] = proc.stderr.splitlines()
    assert message.startswith(f"quillmere params: {hostile_log}: {len(refused)} parameter "
                              "names are not A-Z, 0-9 and _ (up to 16) and not written: ")
    for name in refused:
        assert f"'{escape(name)}'" in message, name
    assert "'X 1\\nARMING_CHECK'" in message


@pytest.mark.parametrize("args", [
    ["info"], ["dump"], ["dump", "--output", "jsonl"], ["params"],
    ["dump", "--types", "MSG", "--output", "csv"],
    ["dump", "--types", "statustext", "--output", "csv"],
    ["dump", "--types", "LBL", "--output", "csv"],
])
def test_nothing_a_log_holds_reaches_the_output_unescaped(args, hostile_log):
    if args[-1] == "csv" and (args[2] == "statustext") != (hostile_log.suffix == ".tlog"):
        pytest.skip("a type of the other format")
    proc = quillmere(*args, hostile_log)
    assert proc.returncode in (0, 1), proc.stderr
    assert proc.stdout
    assert_printable(proc.stdout)
    assert_printable(proc.stderr)


def test_dump_text_is_one_line_per_packet_with_names_labels_and_text_escaped(hostile_log):
    packets = reader_packets(hostile_log)
    proc = quillmere("dump", hostile_log)
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = proc.stdout.splitlines()
    assert len(lines) == len(packets)
    for line, p in zip(lines, packets):
        time, rest = line.split(" ", 1)  # every line starts with the packet's time
        assert time == "-" or float(time) >= 0
        assert rest.startswith(escape(p.name) + " ")
        for key, value in p.items():
            if isinstance(value, str):
                shown = escape(json.dumps(value, ensure_ascii=False))
                assert f" {escape(key)}={shown}" in line
    if hostile_log.suffix == ".bin":
        assert "\\x1b[2J TimeUS=" in proc.stdout
        assert " a\\x1b[31m=1 b\\u2028=2" in proc.stdout


def test_json_outputs_give_back_the_text_exactly_in_ascii(hostile_log):
    packets = reader_packets(hostile_log)
    proc = quillmere("dump", "--output", "jsonl", hostile_log)
    assert proc.returncode == 0 and proc.stdout.isascii()
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [(r["name"], r["fields"]) for r in records] == [(p.name, dict(p)) for p in packets]
    proc = quillmere("info", "--json", hostile_log)
    assert proc.returncode == 0 and proc.stdout.isascii()
    [info] = json.loads(proc.stdout)
    assert set(info["types"]) == {p.name for p in packets}


def test_info_text_lists_each_type_on_one_line_escaped(hostile_log):
    packets = reader_packets(hostile_log)
    proc = quillmere("info", hostile_log)
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = proc.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip().startswith("packets:"))
    counts = {}
    for p in packets:
        counts[escape(p.name)] = counts.get(escape(p.name), 0) + 1
    listed = dict(line.rsplit(None, 1) for line in lines[at + 1:])
    assert {n.strip(): int(c) for n, c in listed.items()} == counts


def test_a_failing_log_named_with_control_characters_is_one_line(tmp_path):
    path = tmp_path / "evil\x1b[2J\nname.bin"
    path.write_bytes(b"not a log at all")
    for command in ("info", "params", "dump"):
        proc = quillmere(command, path)
        assert proc.returncode == 1
        assert proc.stderr.count("\n") == 1, proc.stderr
        assert "evil\\x1b[2J\\nname.bin" in proc.stderr
        assert_printable(proc.stderr)
    pytest.importorskip("pyarrow", reason="export writes through pyarrow")
    proc = quillmere("export", path, "--to", tmp_path / "out")
    assert proc.returncode == 1
    assert "evil\\x1b[2J\\nname.bin" in proc.stderr
    assert_printable(proc.stderr)


def test_plot_shows_hostile_labels_escaped_and_never_as_mathematical_text(tmp_path):
    pytest.importorskip("matplotlib", reason="plot needs matplotlib")
    w = DataFlashWriter()
    # A label that matplotlib would take for mathematical text, and fail to draw.
    w.fmt(0x81, b"B\x1b[m", "Qff", "TimeUS,$\\x$,e\x1b[31m".encode())
    for i in range(5):
        w.packet(0x81, i * 1000, i / 2, i / 3)
    path = tmp_path / "labels.bin"
    path.write_bytes(w.data())
    out = tmp_path / "labels.svg"
    proc = quillmere("plot", path, "B\x1b[m.$\\x$", "B\x1b[m.e\x1b[31m", "-o", out)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    svg = out.read_text()
    assert "\x1b" not in svg
    # The figure names the type and the field, escaped, in its text.
    for shown in ("B\\x1b[m", "e\\x1b[31m"):
        assert shown in svg, shown
