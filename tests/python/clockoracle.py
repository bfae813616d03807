"""The placing of .tlog frames on their senders' boot clocks, written from
the rule alone (for pymavlink's reading of a log to be judged by): each
sender (system, component) has boot segments, a time_boot_ms stepping back
more than a second starting a new one (time_usec is a frame's own time,
not the clock's); a frame without a boot time of its
own is at its stamp less the smallest offset (stamp less boot time) of its
sender's timed frames of the segment in force stamped strictly before it;
stamped no later than the sender's first timed frame, and at most 10 s
before it, it takes that frame's offset; else it has no time."""

HOLD_US = 60_000_000
REBOOT_US = 1_000_000


def place(frames, hold=True):
    """frames: (sender, stamp_us, boot_us or None, whether the boot time is
    time_boot_ms) in log order. Returns
    (seconds or None, segment or None) per frame. With `hold` False, a frame
    before its sender's first timed frame has no time (a reader that does
    not wait for it: cutting, windows of tables)."""
    tracks = {}  # sender: [[first stamp, last boot, [(stamp, offset)...]]]
    out = []
    pending = []  # (index, sender, stamp) of frames without a boot time
    first = {}  # sender: index of its first timed frame
    for i, (sender, stamp, boot, clock) in enumerate(frames):
        track = tracks.setdefault(sender, [])
        if boot is not None and not clock:
            out.append((boot / 1e6, None))
        elif boot is not None:
            first.setdefault(sender, i)
            if not track or boot < track[-1][1] - REBOOT_US:
                track.append([stamp, boot, []])
            segment = track[-1]
            segment[1] = boot
            segment[2].append((stamp, stamp - boot))
            out.append((boot / 1e6, len(track) - 1))
        else:
            out.append(None)
            pending.append((i, sender, stamp))
    for i, sender, stamp in pending:
        track = tracks.get(sender) or []
        placed = (None, None)
        if track:
            before = [k for k, g in enumerate(track) if g[0] < stamp]
            if before:
                k = before[-1]
                offset = min(o for s, o in track[k][2] if s < stamp)
                placed = ((stamp - offset) / 1e6, k)
            elif track[0][0] - stamp <= HOLD_US and (hold or first[sender] < i):
                placed = ((stamp - track[0][2][0][1]) / 1e6, 0)
        out[i] = placed
    return out
