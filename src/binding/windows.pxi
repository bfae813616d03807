# Time windows and cutting a log.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- time windows
#
# The start and end that read_tables, iter_tables, packets and cut take, in
# seconds since boot; the native decoders decide which packets lie in them
# (time_window.h).

cdef object _window_bound(str what, object value):
    # A bound as given: None, seconds since boot (float) or an aware datetime.
    import datetime
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None or value.tzinfo.utcoffset(value) is None:
            raise ValueError(f"{what}: a naive datetime ({value.isoformat()}) names no moment; "
                             "give a timezone-aware one, e.g. with tzinfo=datetime.timezone.utc")
        return value
    import numbers
    # Any real number: numpy's float32 and int64 as well as Python's own.
    if isinstance(value, bool) or not isinstance(value, numbers.Real) \
            or type(value).__name__ == "bool_":
        raise TypeError(f"{what} must be seconds since boot (a number) or a timezone-aware "
                        f"datetime, not {type(value).__name__}")
    seconds = float(value)
    if seconds != seconds:
        raise ValueError(f"{what} is NaN")
    return seconds


cdef tuple _utc_told(object source, object format, object dialect, object rewind):
    # (label, UTC at boot or None) as the log tells it anywhere, by a first
    # reading: a GPS date or system_time settles it; else a .tlog's stamps,
    # by the end of the log (as read_tables finds it).
    cdef _Decoding run
    try:
        run = _Decoding(source, (), format, dialect, False, 1 << 24)
        while not run.decoder.utcTold() and run.feed_next():
            pass
        label = run.source.label
        seconds = run.decoder.utc().seconds if run.decoder.utc().known else None
        run.source.close()
    finally:
        if rewind is not None:
            source.seek(rewind)
    return label, seconds


cdef bint _readable_twice(object source):
    # A path or bytes: a first reading leaves the source as it was.
    return isinstance(source, str) or hasattr(source, "__fspath__") or _bytes_view(source) is not None


cdef object _utc_at_boot(object source, object format, object dialect):
    # UTC at boot (seconds since 1970) as the log tells it, read by a first
    # pass over a source that can be read twice; ValueError when it cannot.
    rewind = None
    if _readable_twice(source):
        pass
    elif hasattr(source, "read") and hasattr(source, "seek") and getattr(source, "seekable", lambda: True)():
        rewind = source.tell()
    else:
        raise ValueError("a window of datetimes is placed by a first reading of the log: give it "
                         "as a path, bytes or a seekable file, or give start and end in seconds "
                         "since boot")
    label, seconds = _utc_told(source, format, dialect, rewind)
    known = seconds is not None
    if not known:
        raise ValueError(f"{label}: the log does not tell its UTC time (no dated GPS packet or "
                         "system_time message, no .tlog time stamps), so a window of datetimes "
                         "cannot be placed in it: give start and end in seconds since boot")
    return seconds


cdef object _window_of(object source, object start, object end, object spans, object format,
                       object dialect):
    # (start, end, [(a, b), ...]) in seconds since boot, or None for no window.
    import datetime
    import math
    if start is None and end is None and spans is None:
        return None
    start = _window_bound("start", start)
    end = _window_bound("end", end)
    if isinstance(start, datetime.datetime) or isinstance(end, datetime.datetime):
        offset = _utc_at_boot(source, format, dialect)
        if isinstance(start, datetime.datetime):
            start = start.timestamp() - offset
        if isinstance(end, datetime.datetime):
            end = end.timestamp() - offset
    low = -math.inf if start is None else start
    high = math.inf if end is None else end
    if low > high:
        raise ValueError(f"the window's start ({low} s since boot) is after its end ({high} s)")
    pairs = []
    if spans is not None:
        for span in spans:
            try:
                a, b = span
                a = float(a)
                b = float(b)
            except (TypeError, ValueError):
                raise TypeError("spans must hold (start, end) pairs of seconds since boot, not "
                                f"{span!r}") from None
            if a != a or b != b or a > b:
                raise ValueError(f"span {span!r}: start and end must be numbers, start not after end")
            pairs.append((a, b))
    return (low, high, pairs)


cdef int _set_window(timeWindow* window, object given) except -1:
    if given is None:
        return 0
    window.start = given[0]
    window.end = given[1]
    for a, b in given[2]:
        window.spans.push_back(pair[double, double](a, b))
    return 0


# ---------------------------------------------------------------- cut

import typing as _typing
CutStats = _typing.NamedTuple("CutStats", [
    ("format", str), ("packets", int), ("kept", int), ("data_packets", int),
    ("bytes_read", int), ("bytes_written", int)])
CutStats.__module__ = "Quillmere"
CutStats.__doc__ = """\
What cut() read and wrote.

format: "dataflash", "tlog" or "mavlink", of both logs.
packets: packets read (DataFlash format and data packets; MAVLink frames).
kept: packets written.
data_packets: packets written other than those a DataFlash log keeps
    whatever the window (FMT, FMTU, UNIT, MULT, PARM, VER, MSG): 0 when the
    window holds no data.
bytes_read, bytes_written: the sizes of the two logs.
"""
del _typing


cdef object _same_file(object source, str out):
    # Whether writing `out` would write over the log being read.
    import os
    if not os.path.exists(out):
        return False
    if isinstance(source, str) or hasattr(source, "__fspath__"):
        try:
            return os.path.samefile(os.fspath(source), out)
        except OSError:
            return False
    if hasattr(source, "fileno"):
        try:
            there = os.stat(out)
            here = os.fstat(source.fileno())
        except (OSError, ValueError, AttributeError):
            return False
        return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)
    return False


def cut(source, out, *, start=None, end=None, types=None, spans=None, format=None):
    """
    Writes the packets of a log that lie in a time window into `out`, a log
    of the same format, each a byte-for-byte copy of the packet as the
    source holds it: a .tlog frame with the time stamp before it, a raw
    MAVLink frame alone, a DataFlash packet with its header. A DataFlash cut
    keeps every format packet and every FMTU, UNIT, MULT, PARM, VER and MSG
    packet, whatever the window and the types. Bytes that belong to no
    packet are left out. The log is streamed: memory stays small whatever
    its size.

    :param source: a path, a bytes-like object, a binary file object or a
        function returning an iterable of byte chunks, as read_tables takes.
    :param out: the path of the cut. It is written beside it under a
        temporary name and renamed into place once complete (an existing
        file is replaced); ValueError when it is the source itself.
    :param start, end: the window, [start, end), as read_tables takes them:
        seconds since boot or timezone-aware datetimes.
    :param types: names of the packet types to keep (DataFlash names and
        ULog topics as the log writes them; MAVLink names in any case); all
        when None. A ULog cut is a valid log of the window: the source's
        definitions, the parameters in force at the window's start as its
        initial values, every subscription, and the data, parameter changes,
        logged strings, information and dropouts inside the window.
    :param spans: (start, end) pairs in seconds since boot: the window is
        narrowed to the times inside one of them (each half-open), e.g. the
        spans flown in one flight mode.
    :param format: "dataflash", "tlog", "mavlink" or "ulog"; found from the
        first bytes when None.
    :returns: CutStats.
    """
    import errno
    import os
    import secrets
    if not (isinstance(out, str) or hasattr(out, "__fspath__")):
        raise TypeError(f"out must be a path, not {type(out).__name__}")
    out_path = os.fspath(out)
    if isinstance(out_path, bytes):
        out_path = os.fsdecode(out_path)
    # Refused before the log is read: nothing of it would be written.
    if not out_path:
        raise ValueError("out names no file")
    if os.path.isdir(out_path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), out_path)
    wanted = _type_names(types)
    if format is not None and format not in _FORMATS:
        raise ValueError(f"unknown log format {format!r}; the formats are: dataflash, tlog, mavlink, ulog")
    window = _window_of(source, start, end, spans, format, "all")
    if _same_file(source, out_path):
        raise ValueError(f"{out_path}: is the log being cut; the cut must go to another file")
    cdef cutOptions options
    _set_window(&options.window, window)
    if wanted is not None:
        options.filter = True
        for name in wanted:
            options.types.push_back(name.encode("utf-8", "surrogateescape"))
    cdef _Source src = _Source(source)
    chunks = iter(src.chunks())
    held = []
    if format is None:
        head = _log_head(chunks)
        _detect_into(head, src.label, &options.format)
        held.append(head)
    else:
        options.format = <logFormat>_FORMATS[format]
    folder, base = os.path.split(os.path.abspath(out_path))
    temporary = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.part")
    cdef logCutter* cutter = NULL
    cdef int fd = -1
    cdef int error = 0
    cdef const uint8_t[::1] view
    cdef size_t n, step, done
    cdef cutCounts counts
    try:
        cutter = new logCutter(options)
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
        while True:
            chunk = held.pop(0) if held else next(chunks, None)
            if chunk is None:
                break
            view = chunk
            n = <size_t>view.shape[0]
            done = 0
            while done < n:
                step = min(n - done, <size_t>_SLICE_BYTES)
                with nogil:
                    cutter.feed(&view[done], step)
                    error = cutter.drain(fd)
                if error:
                    raise OSError(error, os.strerror(error), temporary)
                done += step
                PyErr_CheckSignals()
        with nogil:
            cutter.finish()
            error = cutter.drain(fd)
        if error:
            raise OSError(error, os.strerror(error), temporary)
        os.close(fd)
        fd = -1
        os.replace(temporary, out_path)
        counts = cutter.counts()
        return CutStats(logFormatName(options.format).decode(), counts.packets, counts.kept,
                        counts.keptData, counts.bytesRead, counts.bytesWritten)
    except BaseException:
        if fd >= 0:
            os.close(fd)
            fd = -1
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    finally:
        del cutter
        src.close()


# get_packet announces its result by the class name, as text.
mavlink_reader.get_packet.__annotations__ = {"return": "packet"}
data_flash_reader.get_packet.__annotations__ = {"return": "packet"}

# Cython's buffer support leaves a helper of its own in the namespace, and the
# helpers of the columnar API are classes: the module offers its public names
# only.
globals().pop("__pyx_unpickle_Enum", None)
for _private in ("_Source", "_Slices", "_Decoding", "_PlanFacts"):
    globals().pop(_private, None)
del _private
# The reader names come first, then the columnar API.
for _name in ("Table", "read_tables", "iter_tables", "TableBatches", "LogStats", "LinkStats",
              "log_stats", "detect_format", "PacketStream", "packets", "UndecodedFramesWarning",
              "packet_time", "time_breaks", "dialects", "cut", "CutStats", "release_memory",
              "kept_memory"):
    globals()[_name] = globals().pop(_name)
del _name

# The package version, given to the compiler by the build from pyproject.toml.
cdef extern from *:
    const char* QUILLMERE_VERSION
__version__ = QUILLMERE_VERSION.decode("ascii")
