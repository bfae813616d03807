"""quillmere cut: the packets of a window, copied byte for byte into a log.

The oracle is pymavlink: it reads the source, each packet's time is worked
out from its fields as the window's rule says (its own boot time, else the
time of the packets before it), and the packets in the window, as the
source's bytes, must be exactly the cut's bytes; pymavlink then reads the
cut and finds those packets again.
"""
import datetime
import os
import struct

from clockoracle import place

import pytest

from clihelpers import quillmere
from conftest import real_log_params
from logwriters import DataFlashWriter, load_dialect

MEANING = {"FMT", "FMTU", "UNIT", "MULT", "PARM", "VER", "MSG"}


def dataflash_records(path):
    """(bytes, name, time) of each packet pymavlink's DataFlash reader reads."""
    from pymavlink import mavutil
    data = path.read_bytes()
    log = mavutil.mavlink_connection(str(path))
    out, last = [], None
    while True:
        m = log.recv_msg()
        if m is None:
            return out
        raw = data[log.offset - m.fmt.len:log.offset]
        names = m.get_fieldnames()
        if "TimeUS" in names:
            last = m.TimeUS / 1e6
        elif "TimeMS" in names and "Week" in names:
            last = m.T / 1e3 if "T" in names else last
        elif "TimeMS" in names:
            last = m.TimeMS / 1e3
        out.append((raw, m.get_type(), last))


def mavlink_records(path):
    """(bytes, name, time) of each frame pymavlink's log reader reads, with
    every catalogued message; a .tlog frame's bytes begin with its stamp."""
    from pymavlink import mavutil
    tlog = path.suffix.lower() == ".tlog"
    log = mavutil.mavlogfile(str(path), robust_parsing=True, notimestamps=not tlog)
    log.mav = load_dialect("all").MAVLink(log, srcSystem=log.source_system,
                                           srcComponent=log.source_component)
    log.mav.robust_parsing = True
    log.first_byte = False
    out, frames = [], []
    try:
        while True:
            m = log.recv_msg()
            if m is None:
                break
            if m.get_type() == "BAD_DATA" or m.get_type().startswith("UNKNOWN"):
                continue
            stamp = round(m._timestamp * 1e6) if tlog else 0
            names = m.get_fieldnames()
            boot, clock = None, "time_boot_ms" in names
            if clock:
                boot = m.time_boot_ms * 1000
            elif "time_usec" in names and m.time_usec < 1e15:
                boot = m.time_usec
            frames.append(((m.get_srcSystem(), m.get_srcComponent()), stamp, boot, clock))
            raw = (struct.pack(">Q", stamp) if tlog else b"") + bytes(m.get_msgbuf())
            out.append((raw, m.get_type().lower()))
    finally:
        log.close()
    # A .tlog frame on its sender's clock; a raw stream's frame without its
    # own boot time has none.
    times = (place(frames) if tlog
             else [(None if b is None else b / 1e6, 0) for _, _, b, _ in frames])
    return [(raw, name, t) for (raw, name), (t, _) in zip(out, times)]


def records(path):
    return dataflash_records(path) if path.suffix.lower() == ".bin" else mavlink_records(path)


def kept(recs, start, end, types=None):
    out = []
    for raw, name, time in recs:
        if name in MEANING and raw[:2] == b"\xa3\x95":
            out.append(raw)
            continue
        if types is not None and name not in types:
            continue
        if time is None:
            inside = start is None
        else:
            inside = (start is None or time >= start) and (end is None or time < end)
        if inside:
            out.append(raw)
    return out


@pytest.fixture(scope="module")
def source_records():
    cache = {}

    def get(path):
        if path not in cache:
            cache[path] = records(path)
        return cache[path]
    return get


def _window(recs, low, high):
    """Bounds at the packet times of these quantiles."""
    times = sorted(t for _, _, t in recs if t is not None) or [0.0]  # a log without data
    return times[int(low * (len(times) - 1))], times[int(high * (len(times) - 1))]


@pytest.mark.parametrize("fractions", [(0.3, 0.6), (0.0, 0.1)], ids=str)
@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_cut_is_the_window_as_pymavlink_reads_it(path, fractions, tmp_path, source_records):
    recs = source_records(path)
    start, end = _window(recs, *fractions)
    out = tmp_path / f"cut{path.suffix}"
    run = quillmere("cut", path, "-o", out, "--from", repr(start), "--to", repr(end))
    assert run.returncode == 0, run.stderr
    expected = kept(recs, start, end)
    assert out.read_bytes() == b"".join(expected)
    assert [raw for raw, _, _ in records(out)] == expected
    if any(t is not None for _, _, t in recs):
        assert len(expected) < len(recs)


@pytest.mark.parametrize("path, types", [
    pytest.param(p, {"ATT", "GPS"} if p.suffix.lower() == ".bin" else {"attitude", "heartbeat"},
                 id=p.name) if p is not None else p
    for p in [v.values[0] for v in real_log_params(".bin", ".tlog")]
])
def test_cut_types(path, types, tmp_path, source_records):
    if path is None:
        pytest.skip("no shared logs")
    recs = source_records(path)
    out = tmp_path / f"cut{path.suffix}"
    names = ",".join(sorted(t.upper() for t in types)) if path.suffix != ".bin" else ",".join(types)
    run = quillmere("cut", path, "-o", out, "--types", names)
    assert run.returncode == 0, run.stderr
    expected = kept(recs, None, None, types)
    assert out.read_bytes() == b"".join(expected)


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog"))
def test_empty_window_gives_a_valid_log_and_says_so(path, tmp_path, source_records):
    out = tmp_path / f"cut{path.suffix}"
    run = quillmere("cut", path, "-o", out, "--from", "1e9")
    assert run.returncode == 0, run.stderr
    assert "no data packets in the window" in run.stderr
    expected = kept(source_records(path), 1e9, None)
    assert out.read_bytes() == b"".join(expected)
    got = records(out)
    assert [raw for raw, _, _ in got] == expected
    assert all(name in MEANING for _, name, _ in got)


def _mode_log():
    w = DataFlashWriter()
    w.fmt(0x80, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns")
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.fmt(0x82, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn")
    w.fmt(0x83, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x83, 100_000, "ArduCopter V4.3.6 (e3fc3b8b)")
    changes = {4: 0, 12: 5, 20: 0, 28: 6}  # quarter seconds: STABILIZE, LOITER, STABILIZE, RTL
    for q in range(1, 40):
        if q in changes:
            w.packet(0x82, q * 250_000, changes[q], changes[q], 1)
        w.packet(0x81, q * 250_000, q / 4)
    return w.data()


@pytest.mark.parametrize("mode, spans", [
    ("STABILIZE", [(1.0, 3.0), (5.0, 7.0)]),
    ("loiter", [(3.0, 5.0)]),
    ("RTL", [(7.0, 99.0)]),  # the last mode runs to the log's end
])
def test_cut_mode_keeps_exactly_its_spans(mode, spans, tmp_path):
    import Quillmere
    log = tmp_path / "modes.bin"
    log.write_bytes(_mode_log())
    out = tmp_path / "cut.bin"
    run = quillmere("cut", log, "-o", out, "--mode", mode)
    assert run.returncode == 0, run.stderr
    tables = Quillmere.read_tables(out)
    expected = [q / 4 for q in range(1, 40) if any(a <= q / 4 < b for a, b in spans)]
    assert tables["ATT"].column("Roll") == expected
    assert tables["MSG"].num_rows == 1
    assert [t / 1e6 for t in tables["MODE"].column("TimeUS")] == [a for a, _ in spans]


def test_cut_unknown_mode_names_the_modes(tmp_path):
    log = tmp_path / "modes.bin"
    log.write_bytes(_mode_log())
    run = quillmere("cut", log, "-o", tmp_path / "cut.bin", "--mode", "ACRO")
    assert run.returncode == 2
    assert "STABILIZE" in run.stderr and "RTL" in run.stderr
    assert not (tmp_path / "cut.bin").exists()


def _same_as_input(tmp_path, log):
    return log


def _hard_link(tmp_path, log):
    os.link(log, tmp_path / "link.bin")
    return tmp_path / "link.bin"


def _symlink(tmp_path, log):
    os.symlink(log, tmp_path / "sym.bin")
    return tmp_path / "sym.bin"


def _relative(tmp_path, log):
    return os.path.relpath(log)


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("name_it", [_same_as_input, _hard_link, _symlink, _relative])
def test_cut_never_writes_its_input(name_it, force, tmp_path):
    log = tmp_path / "modes.bin"
    data = _mode_log()
    log.write_bytes(data)
    out = name_it(tmp_path, log)
    run = quillmere("cut", log, "-o", out, "--to", "2", *(["--force"] if force else []))
    assert run.returncode == 2
    assert "LOG itself" in run.stderr
    assert log.read_bytes() == data


def test_cut_replaces_an_existing_out_only_with_force(tmp_path):
    log = tmp_path / "modes.bin"
    log.write_bytes(_mode_log())
    out = tmp_path / "old.bin"
    out.write_bytes(b"keep me")
    run = quillmere("cut", log, "-o", out, "--to", "2")
    assert run.returncode == 2 and "--force" in run.stderr
    assert out.read_bytes() == b"keep me"
    run = quillmere("cut", log, "-o", out, "--to", "2", "--force")
    assert run.returncode == 0, run.stderr
    assert out.read_bytes() != b"keep me"
    assert [name for name in os.listdir(tmp_path) if name.endswith(".part")] == []


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_cut_times_as_clock_and_utc_give_the_seconds_window(path, tmp_path, source_records):
    import Quillmere
    recs = source_records(path)
    times = sorted({t for _, _, t in recs if t is not None})
    if len(times) < 3:
        pytest.skip("a log with too few timed packets")
    # Bounds halfway between packets, so that rounding to a microsecond or a
    # millisecond moves none.
    a = times[len(times) // 3]
    start = (a + min(t for t in times if t > a)) / 2
    offset = next(iter(Quillmere.read_tables(path).values())).utc_offset
    stream = Quillmere.packets(path)
    first = next(stream.time for _ in stream if stream.time is not None)
    stream.close()
    utc = datetime.datetime.fromtimestamp(offset + start, datetime.timezone.utc)
    minutes, seconds = divmod(start - first, 60)
    variants = {
        "seconds": repr(start),
        "utc": utc.isoformat().replace("+00:00", "Z"),
        "offset": utc.astimezone(datetime.timezone(datetime.timedelta(hours=2))).isoformat(),
        "clock": f"{int(minutes):02d}:{seconds:09.6f}",
    }
    cuts = {}
    for kind, value in variants.items():
        out = tmp_path / f"{kind}.tlog"
        run = quillmere("cut", path, "-o", out, "--from", value)
        assert run.returncode == 0, (kind, run.stderr)
        cuts[kind] = out.read_bytes()
    assert cuts["seconds"] == b"".join(kept(recs, start, None))
    assert all(c == cuts["seconds"] for c in cuts.values()), [k for k, c in cuts.items()
                                                              if c != cuts["seconds"]]


@pytest.mark.parametrize("value, error", [
    ("2021-12-08T14:01:05", "needs Z or an offset"),
    ("12:75", "seconds must be under 60"),
    ("soon", "not seconds since boot"),
    ("inf", "not a finite number"),
])
def test_cut_refuses_times_it_cannot_place(value, error, tmp_path):
    log = tmp_path / "modes.bin"
    log.write_bytes(_mode_log())
    run = quillmere("cut", log, "-o", tmp_path / "cut.bin", "--from", value)
    assert run.returncode == 2
    assert error in run.stderr
    assert not (tmp_path / "cut.bin").exists()


def test_cut_utc_time_in_a_log_without_utc(tmp_path):
    log = tmp_path / "modes.bin"
    log.write_bytes(_mode_log())
    run = quillmere("cut", log, "-o", tmp_path / "cut.bin", "--from", "2021-12-08T14:01:05Z")
    assert run.returncode == 2
    assert "does not tell its UTC time" in run.stderr
