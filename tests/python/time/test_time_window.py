"""Time windows: read_tables, iter_tables and packets with start and end.

A window is [start, end) in seconds since boot. The oracle is the same log
decoded whole, filtered in Python by each packet's time: a packet's own
boot time, else (no time field) the time of the packets before it, and in
DataFlash the FMTU, UNIT, MULT, PARM, VER and MSG packets kept wherever
they lie.
"""
import datetime
import math
import warnings

import pytest

import Quillmere
from conftest import as_tuples, chunked, real_log_params
from logwriters import DataFlashWriter

MEANING = {"FMT", "FMTU", "UNIT", "MULT", "PARM", "VER", "MSG"}
# Fractions of a log's span: (start, end), None for no bound.
WINDOWS = [(0.25, 0.5), (None, 0.3), (0.7, None), (0.5, 0.5)]


def _quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def timed_packets(path):
    """Every packet of the log with the time the window judges it by."""
    out = []
    last = None  # DataFlash: the latest time
    with _quiet(Quillmere.packets, path) as stream:
        for p in stream:
            time = stream.time
            if stream.format == "dataflash":
                if time is None:
                    time = last
                last = time
            out.append((p, time))
    return out


def in_window(p, time, start, end):
    if p.protocol == "data_flash" and p.name in MEANING:
        return True
    if time is None:
        return start is None
    return (start is None or time >= start) and (end is None or time < end)


def window_of(timed, fractions):
    """Bounds at the packet times of these quantiles: each bound is some
    packet's time, which the half-open window keeps at its start only."""
    times = sorted(t for _, t in timed if t is not None) or [0.0]  # a log without data
    return tuple(None if f is None else times[int(f * (len(times) - 1))] for f in fractions)


def rows(table):
    return list(zip(*[table.column(i) for i in range(len(table.column_names))]))


def same(a, b):
    """Equal, NaN values included (compared by their text)."""
    return repr(a) == repr(b)


@pytest.fixture(scope="module")
def decoded():
    cache = {}

    def get(path):
        if path not in cache:
            cache[path] = timed_packets(path)
        return cache[path]
    return get


@pytest.mark.parametrize("fractions", WINDOWS, ids=str)
@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_packets_in_window_are_the_whole_stream_filtered(path, fractions, decoded):
    timed = decoded(path)
    start, end = window_of(timed, fractions)
    expected = [p for p, t in timed if in_window(p, t, start, end)]
    got = list(_quiet(Quillmere.packets, path, start=start, end=end))
    assert same(as_tuples(got), as_tuples(expected))
    if fractions == (0.25, 0.5) and timed:
        assert len(got) < len(timed)


@pytest.mark.parametrize("fractions", WINDOWS, ids=str)
@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_tables_in_window_are_the_whole_tables_filtered(path, fractions, decoded):
    start, end = window_of(decoded(path), fractions)
    whole = _quiet(Quillmere.read_tables, path)
    cut = _quiet(Quillmere.read_tables, path, start=start, end=end)
    checked = 0
    for name, table in whole.items():
        if name in MEANING:
            assert same(rows(cut[name]), rows(table)), name
            continue
        if table.time_field not in ("TimeUS", "TimeMS", "T", "time_boot_ms"):
            continue  # judged by the packets before them: the packet test
        kept = [r for r, t in zip(rows(table), table.times())
                if (start is None or t >= start) and (end is None or t < end)]
        assert same(rows(cut[name]) if name in cut else [], kept), name
        checked += len(kept)
    assert set(cut) <= set(whole)
    if fractions == (0.25, 0.5) and any(t.num_rows > 4 for t in whole.values()):
        assert checked > 0


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog"))
def test_iter_tables_window_matches_read_tables_and_counts_the_whole_log(path, decoded):
    start, end = window_of(decoded(path), (0.2, 0.6))
    expected = _quiet(Quillmere.read_tables, path, start=start, end=end)
    batches = _quiet(Quillmere.iter_tables, path, start=start, end=end, batch_rows=100)
    got = {}
    for name, batch in batches:
        got.setdefault(name, []).extend(rows(batch))
    assert same(sorted(got.items()), sorted((name, rows(t)) for name, t in expected.items()))
    assert batches.stats == _quiet(Quillmere.log_stats, path)


def test_table_window_bounds_and_packets_without_time():
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.fmt(0x82, "NOTM", "B", "Seq")          # no time field
    w.fmt(0x83, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x84, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x82, 0)                        # before any time
    for k in range(1, 6):
        w.packet(0x81, k * 1_000_000, float(k))
        w.packet(0x82, k)                    # at the time of the ATT before it
    w.packet(0x83, 9_000_000, "LATE", 1.0)   # after every window: kept
    w.packet(0x84, 500_000, "early")
    log = w.data()
    cases = [
        # start, end, ATT rolls, NOTM seqs
        (2.0, 4.0, [2.0, 3.0], [2, 3]),
        (2.0, 2.0, [], []),
        (None, 2.0, [1.0], [0, 1]),
        (4.5, None, [5.0], [5]),
        (3.0, 3.000001, [3.0], [3]),
    ]
    for start, end, rolls, seqs in cases:
        tables = Quillmere.read_tables(log, start=start, end=end)
        assert (tables["ATT"].column("Roll") if "ATT" in tables else []) == rolls, (start, end)
        assert (tables["NOTM"].column("Seq") if "NOTM" in tables else []) == seqs, (start, end)
        assert tables["PARM"].column("Name") == ["LATE"]
        assert tables["MSG"].column("Message") == ["early"]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            streamed = [p["Seq"] for p in Quillmere.packets(log, start=start, end=end,
                                                            types=["NOTM"])]
        assert streamed == seqs, (start, end)
        # The log has them, the window not: the warning says which.
        assert [str(w.message) for w in caught] == (
            [] if seqs else ["no packet of type 'NOTM' in the log within the time window"])


def _utc(seconds, hours=0):
    zone = datetime.timezone(datetime.timedelta(hours=hours))
    return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc).astimezone(zone)


@pytest.mark.parametrize("hours", [0, 2, -7])
@pytest.mark.parametrize("path", real_log_params(".tlog", ".bin"))
def test_datetime_window_is_the_seconds_window_moved_by_utc_at_boot(path, hours, decoded):
    tables = _quiet(Quillmere.read_tables, path)
    if not tables:
        pytest.skip("a log without data")
    offsets = {t.utc_offset for t in tables.values()}
    assert len(offsets) == 1
    offset = offsets.pop()
    if offset is None:
        with pytest.raises(ValueError, match="UTC"):
            Quillmere.read_tables(path, start=_utc(1e9))
        return
    # Bounds halfway between packets: a microsecond of rounding moves none.
    times = sorted({t for _, t in decoded(path) if t is not None})
    a, b = times[len(times) // 4], times[len(times) // 2]
    start = (a + min(t for t in times if t > a)) / 2
    end = (b + min(t for t in times if t > b)) / 2
    by_seconds = _quiet(Quillmere.read_tables, path, start=start, end=end)
    by_date = _quiet(Quillmere.read_tables, path, start=_utc(offset + start, hours),
                     end=_utc(offset + end, hours))
    assert same({n: rows(t) for n, t in by_date.items()}, {n: rows(t) for n, t in by_seconds.items()})
    with open(path, "rb") as f:  # a seekable file is read twice, from where it was
        streamed = list(_quiet(Quillmere.packets, f, start=_utc(offset + start), end=_utc(offset + end)))
    assert same(as_tuples(streamed), as_tuples(_quiet(Quillmere.packets, path, start=start, end=end)))


def _log_without_utc():
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.packet(0x81, 1_000_000, 1.0)
    return w.data()


@pytest.mark.parametrize("call", [Quillmere.read_tables, Quillmere.iter_tables, Quillmere.packets])
@pytest.mark.parametrize("kwargs, error, match", [
    ({"start": datetime.datetime(2020, 1, 1)}, ValueError, "naive datetime"),
    ({"start": "10"}, TypeError, "seconds since boot"),
    ({"start": True}, TypeError, "seconds since boot"),
    ({"end": math.nan}, ValueError, "NaN"),
    ({"start": 5.0, "end": 4.0}, ValueError, "after its end"),
    ({"start": datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)}, ValueError,
     "cutlog.bin: the log does not tell its UTC time"),
])
def test_window_errors(tmp_path, call, kwargs, error, match):
    path = tmp_path / "cutlog.bin"
    path.write_bytes(_log_without_utc())
    with pytest.raises(error, match=match):
        call(path, **kwargs)


def test_datetime_window_needs_a_log_that_can_be_read_twice():
    data = _log_without_utc()
    when = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    with pytest.raises(ValueError, match="read twice|first reading"):
        Quillmere.read_tables(chunked(data, [7]), start=when)
    # Seconds need no first reading: any source does.
    assert Quillmere.read_tables(chunked(data, [7]), start=0.5)["ATT"].column("Roll") == [1.0]
