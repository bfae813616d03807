# Log statistics, format detection, and the refusals of arguments every API shares.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- statistics

cdef object _detect(object head):
    # The format name that the first bytes show, or None.
    cdef const uint8_t[::1] view = head
    cdef logFormat found
    if view.shape[0] == 0 or not detectLogFormat(&view[0], <size_t>view.shape[0], found):
        return None
    return logFormatName(found).decode()


cdef object _head_of(list chunks):
    # The first bytes of the log, as many as detection looks at.
    if len(chunks[0]) >= <Py_ssize_t>logFormatSample:
        return chunks[0][:logFormatSample]
    return b"".join([bytes(c) for c in chunks])[:logFormatSample]


def detect_format(first_bytes):
    """
    The format of a log that begins with first_bytes: "dataflash", "tlog",
    "mavlink" or "ulog", or None when they show none of these. The detection of
    read_tables, iter_tables and log_stats: pass the first 8 KiB of the log
    (or the whole of a shorter one); bytes beyond are not looked at.

    A PX4 ULog log starts with its magic bytes ("ULog" 01 12 35). A
    DataFlash log starts with a packet header, or holds a format packet
    that another packet follows. A MAVLink log holds an intact frame (a
    catalogued message whose checksum matches), and the frames after it
    follow it back to back (a raw stream) or each behind an 8-byte time stamp
    (a .tlog). What comes first decides; the log may begin with up to 4 KiB
    of other bytes.
    """
    view = _bytes_view(first_bytes)
    if view is None:
        raise TypeError(f"first_bytes must be a bytes-like object, not {type(first_bytes).__name__}")
    return _detect(view[:logFormatSample])


import typing as _typing

LinkStats = _typing.NamedTuple("LinkStats", [
    ("system", int), ("component", int), ("frames", int), ("gaps", int), ("lost", int),
    ("first_timestamp_us", _typing.Optional[int]), ("last_timestamp_us", _typing.Optional[int])])
LinkStats.__module__ = "Quillmere"
LinkStats.__doc__ = """\
The MAVLink frames of one sender (system and component id) in a log.

frames: its intact frames, whether or not the dialect decodes their message.
gaps: frames whose sequence number is not the one after the sender's frame
    before; lost: the frames those gaps skip, (seq - expected) mod 256 each,
    as pymavlink's mavloss counts them (a repeated number counts 255).
    mavloss leaves the 3DR radio's own frames (system 51, component 68) out
    of its totals.
first_timestamp_us, last_timestamp_us: the .tlog time stamps (microseconds
    since 1970, UTC) of its first and last frame in log order; None in a log
    without time stamps.
"""

LogStats = _typing.NamedTuple("LogStats", [
    ("format", str), ("bytes", int), ("bytes_skipped", int), ("packets", int),
    ("undecoded", _typing.Dict[int, int]), ("links", _typing.Tuple[LinkStats, ...])])
LogStats.__module__ = "Quillmere"
LogStats.__doc__ = """\
What a log's bytes hold, counted as it is framed.

format: "dataflash", "tlog", "mavlink" or "ulog".
bytes: the log's size in bytes.
bytes_skipped: bytes that belong to no intact packet: damage. DataFlash
    format packets are packets; a .tlog's time stamp belongs to its frame.
packets: packets the decoding gives: DataFlash data packets, or MAVLink
    frames of messages the dialect decodes.
undecoded: {message id: intact frames} of MAVLink messages outside the
    dialect; another dialect decodes them.
links: a LinkStats per MAVLink sender, by system and component id; empty
    for DataFlash.
"""
del _typing


cdef object _stats_of(tableDecoder* decoder, str format_name):
    cdef vector[linkStats] links = decoder.stats().links()
    cdef vector[pair[uint32_t, uint64_t]] undecoded = decoder.stats().undecoded()
    cdef linkStats* l
    cdef size_t i
    out = []
    for i in range(links.size()):
        l = &links[i]
        out.append(LinkStats(l.sysid, l.compid, l.frames, l.gaps, l.lost,
                             l.firstStamp if l.stamped else None,
                             l.lastStamp if l.stamped else None))
    return LogStats(format_name, decoder.stats().bytes(), decoder.stats().bytesSkipped(),
                    decoder.stats().packets(), {p.first: p.second for p in undecoded}, tuple(out))


cdef class TableBatches:
    """
    The (name, Table) batches of a log, as iter_tables gives them, with the
    log's statistics.
    """
    cdef _Decoding run
    cdef object batches

    def __cinit__(self, token=None):
        if token is not _TABLE_TOKEN:
            raise TypeError("TableBatches objects are made by iter_tables")

    def __iter__(self):
        return self

    def __reduce__(self):
        _check_self(self, TableBatches, "__reduce__")
        raise TypeError("cannot pickle a TableBatches")

    def __next__(self):
        _check_self(self, TableBatches, "__next__")
        return next(self.batches)

    def close(self):
        """Stops the decoding; the log's file is closed."""
        _check_self(self, TableBatches, "close")
        self.batches.close()
        self.run.stop()
        self.run.source.close()

    @property
    def stats(self):
        """The statistics (LogStats) of the bytes decoded so far: the whole
        log's once the iteration is over."""
        return self.run.stats()


def release_memory():
    """Gives back to the system the memory kept from released tables.

    The pages of a table's columns are kept when the table is released, up
    to a sixteenth of the machine's memory (at most 256 MiB of written
    pages), so that the next tables are written without the kernel handing
    out and zeroing fresh pages. A long-running program that has read a large log and wants
    its memory back calls this (a thread still decoding keeps at most 8 MiB
    of its own until it ends). Returns the number of bytes given back."""
    with nogil:
        released = releaseKeptPages()
    return released


def kept_memory():
    """The bytes of memory kept from released tables for the next ones
    (release_memory gives them back)."""
    return keptPageBytes()


def log_stats(source, *, format=None, dialect="all"):
    """
    Counts what a log holds without decoding its packets: LogStats. One pass
    over the bytes, from any source that read_tables takes (a pipe
    included); the arguments are those of read_tables.
    """
    cdef _Decoding run = _Decoding(source, (), format, dialect, False, 1 << 24)
    while run.feed_next():
        pass
    return run.stats()


# ---------------------------------------------------------------- refusals
#
# What every decoding entry point says of bytes it cannot read, and of
# frames the chosen dialect does not decode.

class UndecodedFramesWarning(UserWarning):
    """
    A log holds intact MAVLink frames of messages that the chosen dialect
    does not decode: they were skipped. The message names how many, and a
    dialect that decodes them.
    """


cdef str _unrecognised(object label, object head):
    shown = " ".join(f"{b:02x}" for b in bytes(head[:8]))
    return (f"{label}: unrecognised log format (it begins {shown}): no DataFlash header "
            "(a3 95), no MAVLink frames (fe/fd), with or without tlog time stamps")


cdef object _log_head(object chunks):
    # The log's first bytes, from as many chunks as detection looks at (the
    # first chunk itself when it is long enough); None for no bytes at all.
    held = []
    have = 0
    while have < <Py_ssize_t>logFormatSample:
        chunk = next(chunks, None)
        if chunk is None:
            break
        if len(chunk):
            held.append(chunk)
            have += len(chunk)
    if not held:
        return None
    return held[0] if len(held) == 1 else b"".join([bytes(c) for c in held])


cdef int _detect_into(object head, object label, logFormat* out) except -1:
    # The format the log's first bytes show; ValueError for none, or no bytes.
    if head is None:
        raise ValueError(f"{label}: the log is empty")
    found = _detect(head[:logFormatSample])
    if found is None:
        raise ValueError(_unrecognised(label, head))
    out[0] = <logFormat>_FORMATS[found]
    return 0


cdef object _decoding_dialect(list ids):
    cdef vector[uint32_t] wanted
    for i in ids:
        wanted.push_back(<uint32_t>i)
    cdef const mavlinkDialectTable* table = smallestDialectWith(wanted)
    return "all" if table == NULL else table.name().decode()


cdef object _message_name(uint32_t msgid):
    cdef const decodePlan* plan = mavlinkPlan(msgid).get()
    return str(msgid) if plan == NULL else plan.name.decode("utf-8", "backslashreplace")


cdef dict _frame_counts(frame_count_map[uint32_t, uint64_t] counts):
    # {message id: frames}, from a copy (the counts are small).
    out = {}
    for item in counts:
        out[item.first] = item.second
    return out


cdef str _type_key(str name, logFormat fmt):
    # How a type name is matched in a log of this format (typeNameKey).
    return typeNameKey(name.encode("utf-8", "surrogateescape"), fmt).decode(
        "utf-8", "surrogateescape")


def physical_unit(unit: str):
    """
    What `read_tables(..., scaled=True)` makes of a MAVLink field that the
    message definitions give in `unit`: (multiplier, physical unit), as
    (1e-07, "deg") for "degE7" or (0.001, "V") for "mV"; None for a unit that
    is physical already ("m", "rad", "hPa", "us", ...) or unknown.
    """
    if not isinstance(unit, str):
        raise TypeError(f"unit must be a str, not {type(unit).__name__}")
    encoded = unit.encode("utf-8", "surrogateescape")
    cdef const physicalUnit* found = mavlinkPhysicalUnit(encoded)
    if found == NULL:
        return None
    return (1.0 / found.divisor, found.unit.decode("utf-8"))


def type_key(name: str, format: str) -> str:
    """
    The key by which a packet type asked for by name meets the packets of
    that type in a log of `format`, as `types` matches them everywhere:
    MAVLink message names in any case (ASCII letters folded to lower case,
    as the tables are named); DataFlash and ULog names exactly as the log
    writes them (`ATT` and `Att` are two types). Two names mean the same
    type exactly when their keys are equal.
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if format not in _FORMATS:
        raise ValueError(f"unknown log format {format!r}; the formats are: {', '.join(_FORMATS)}")
    return _type_key(name, <logFormat>_FORMATS[format])


cdef int _warn_undecoded(dict counts, object dialect, list wanted, object found, logFormat fmt,
                         object label, int stacklevel, bint windowed=False) except -1:
    # Once per log: frames the dialect left undecoded (of the wanted types,
    # when types are named), and each wanted type that has no packet.
    import warnings
    undecoded = {}  # name as matched -> (id, frames)
    for msgid, frames in counts.items():
        undecoded[_type_key(_message_name(msgid), logFormat.mavlink)] = (msgid, frames)
    if wanted is None:
        if undecoded:
            ranked = sorted(undecoded.items(), key=lambda kv: (-kv[1][1], kv[0]))
            names = ", ".join(f"{n} ({c})" for n, (_, c) in ranked[:5])
            if len(ranked) > 5:
                names += f", and {len(ranked) - 5} more"
            total = sum(c for _, c in undecoded.values())
            ids = [i for i, _ in undecoded.values()]
            warnings.warn(UndecodedFramesWarning(
                f"{label}: {total} intact MAVLink frames of messages outside the dialect "
                f"{dialect!r} were not decoded: {names}; the dialect "
                f"{_decoding_dialect(ids)!r} decodes them"), stacklevel=stacklevel)
        return 0
    have = {_type_key(n, fmt) for n in found}
    for name in wanted:
        # A name asked for by its raw bytes (surrogate escapes) is found
        # under its escaped text.
        escaped = name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        if _type_key(name, fmt) in have or escaped in have:
            continue
        hit = undecoded.get(_type_key(name, fmt))
        if hit is not None:
            warnings.warn(UndecodedFramesWarning(
                f"{label}: no packet of type {name!r} decoded, but {hit[1]} intact frames of it "
                f"are outside the dialect {dialect!r}; the dialect "
                f"{_decoding_dialect([hit[0]])!r} decodes them"), stacklevel=stacklevel)
        else:
            warnings.warn(f"no packet of type {name!r} in {label}"
                          + (" within the time window" if windowed else ""), stacklevel=stacklevel)
    return 0
