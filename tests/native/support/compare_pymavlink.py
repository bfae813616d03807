"""Compare the frames the MAVLink reader accepts from each real log with the
frames pymavlink reads from it, with the common and the ardupilotmega message
sets. pymavlink reads with dialect modules generated from the same vendored
definitions (tools/pymavlink_dialect.py).

pymavlink reads a .tlog the way its own log reader does (an 8-byte timestamp,
then one frame); a raw .mavlink stream is parsed whole. Only messages that
pymavlink decodes count: bad data and messages of unknown type are left
aside, as the reader rejects them. Each frame is compared by message id and
payload (zero-extended to the message's full length).

usage: compare_pymavlink.py FRAMES_TOOL SHARED_DIR SHIPPED_DIR
Reads the logs of SHARED_DIR (public logs beside the repository) when it is
present, else those of SHIPPED_DIR (the small ones shipped with the tests).
Exits 77 (skipped) when the folder read holds no MAVLink log.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from pymavlink_dialect import load_dialect  # noqa: E402

SKIP = 77
DIALECTS = ("common", "ardupilotmega")


def pymavlink_frames(path, dialect):
    from pymavlink import mavutil

    tlog = path.lower().endswith(".tlog")
    log = mavutil.mavlogfile(path, robust_parsing=True, notimestamps=not tlog)
    # Fix the parser to the dialect, MAVLink 1 and 2 alike: the log reader
    # would otherwise switch to its MAVLink 1 module on a first 0xFE.
    log.mav = load_dialect(dialect).MAVLink(log, srcSystem=log.source_system,
                                            srcComponent=log.source_component)
    log.mav.robust_parsing = True
    log.first_byte = False
    lines = []
    try:
        while True:
            m = log.recv_msg()
            if m is None:
                break
            if m.get_type() == "BAD_DATA" or m.get_type().startswith("UNKNOWN"):
                continue
            buf = m.get_msgbuf()
            header = 6 if buf[0] == 0xFE else 10
            payload = bytes(buf[header:header + buf[1]])
            full = type(m).unpacker.size
            payload = payload[:full].ljust(full, b"\0")
            lines.append("%d %s" % (m.get_msgId(), payload.hex()))
    finally:
        log.close()
    return lines


def main():
    tool, shared_dir, shipped_dir = sys.argv[1:4]
    data_dir = shared_dir if os.path.isdir(shared_dir) else shipped_dir
    logs = sorted(f for f in os.listdir(data_dir) if f.lower().endswith((".tlog", ".mavlink")))
    if not logs:
        print("skipped: no .tlog or .mavlink file in %s" % data_dir)
        return SKIP
    failed = False
    for dialect in DIALECTS:
        for name in logs:
            path = os.path.join(data_dir, name)
            ours = subprocess.run([tool, dialect, path], check=True, capture_output=True,
                                  text=True).stdout.splitlines()
            theirs = pymavlink_frames(path, dialect)
            same = ours == theirs
            print("%-14s %-36s reader %6d  pymavlink %6d  %s"
                  % (dialect, name, len(ours), len(theirs), "same" if same else "DIFFERENT"))
            if not same:
                failed = True
                for i, (a, b) in enumerate(zip(ours, theirs)):
                    if a != b:
                        print("  first difference at frame %d:\n    reader    %s\n    pymavlink %s"
                              % (i, a[:120], b[:120]))
                        break
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
