"""Compare what the ULog parser reads from each real .ulg with pyulog's reading.

For every log: every (topic, multi_id) pyulog has data for must be read with
the same fields (pyulog's names, its padding fields aside) and the same values,
row for row; the initial parameters, the changes (time, name, value), the
default parameters, information and multi-information, logged and tagged
strings and dropouts must be equal.

The parser is run once fed in 4096-byte pieces and once in 7-byte pieces; both
must print the same lines.

usage: compare_pyulog.py ITEMS_TOOL SHARED_DIR SHIPPED_DIR
Reads the logs of SHARED_DIR when it is present, else those of SHIPPED_DIR.
Exits 77 (skipped) when pyulog is not installed or no .ulg is there.
"""
import json
import os
import subprocess
import sys

SKIP = 77


def latin1(text):
    return text.encode("latin-1")


def pyulog_text(raw):
    # pyulog decodes strings as UTF-8, dropping what does not decode.
    return raw.decode("utf-8", "ignore")


def value_of(item):
    v = item["value"]
    if item["type"].startswith("char["):
        return pyulog_text(latin1(v))
    if isinstance(v, dict):
        return latin1(v["bytes"])
    return v


def same_number(ours, theirs, type_name):
    import numpy as np
    if type_name == "float":
        return np.float32(ours).tobytes() == np.float32(theirs).tobytes() or (
            np.isnan(np.float32(ours)) and np.isnan(np.float32(theirs)))
    return ours == theirs


def read_ours(lines):
    topics = {}       # msg_id -> layout line
    rows = {}         # (name, multi_id) -> list of value lists
    layout = {}       # (name, multi_id) -> field names and types
    facts = {"initial": {}, "initial_types": {}, "changed": [], "defaults": {}, "info": {},
             "multi": {}, "logged": [], "tagged": {}, "dropouts": []}
    for line in lines:
        it = json.loads(line)
        kind = it["kind"]
        if kind == "topic":
            layout[(it["name"], it["multi_id"])] = it["fields"]
        elif kind == "data":
            rows.setdefault((it["name"], it["multi_id"]), []).append(it["values"])
        elif kind == "parameter":
            if it["initial"]:
                facts["initial"][it["key"]] = value_of(it)
                facts["initial_types"][it["key"]] = it["type"]
            else:
                facts["changed"].append((it["timestamp"], it["key"], value_of(it), it["type"]))
        elif kind == "default_parameter":
            bits = it["default_types"]
            for bit in range(8):
                if bits & (1 << bit):
                    facts["defaults"].setdefault(bit, {})[it["key"]] = (value_of(it), it["type"])
        elif kind == "information":
            facts["info"][it["key"]] = value_of(it)
        elif kind == "multi_information":
            values = facts["multi"].setdefault(it["key"], [])
            if it["continued"] and values:
                values[-1].append(value_of(it))
            else:
                values.append([value_of(it)])
        elif kind == "logged_string":
            entry = (it["level"], it["timestamp"], pyulog_text(latin1(it["text"])))
            if it["tagged"]:
                facts["tagged"].setdefault(it["tag"], []).append(entry)
            else:
                facts["logged"].append(entry)
        elif kind == "dropout":
            facts["dropouts"].append((it["timestamp"], it["duration_ms"]))
        elif kind == "error":
            raise RuntimeError("the parser refused the log: " + it["message"])
    return layout, rows, facts


def compare(path, lines):
    import numpy as np
    from pyulog import ULog

    problems = []
    layout, rows, facts = read_ours(lines)
    ulog = ULog(path)
    theirs = {(d.name, d.multi_id): d for d in ulog.data_list}
    if set(theirs) != set(rows):
        problems.append("topics differ: only pyulog %s, only ours %s"
                        % (sorted(set(theirs) - set(rows)), sorted(set(rows) - set(theirs))))
    compared = 0
    for key in sorted(set(theirs) & set(rows)):
        d = theirs[key]
        names = [f.field_name for f in d.field_data
                 if not any(part.startswith("_padding") for part in f.field_name.split("."))]
        ours_names = [f[0] for f in layout[key]]
        if names != ours_names:
            problems.append("%s: fields differ:\n  pyulog %s\n  ours   %s" % (key, names, ours_names))
            continue
        table = rows[key]
        for column, name in enumerate(names):
            expected = d.data[name]
            got = np.array([row[column] for row in table], dtype=np.float64 if expected.dtype.kind == "f"
                           else expected.dtype)
            if len(got) != len(expected):
                problems.append("%s.%s: %d rows, pyulog %d" % (key, name, len(got), len(expected)))
                break
            if expected.dtype.kind == "f":
                got = got.astype(expected.dtype)
            if expected.dtype.kind == "f":
                bad = ~((got == expected) | (np.isnan(got) & np.isnan(expected)))
            else:
                bad = got != expected
            if bad.any():
                row = int(np.nonzero(bad)[0][0])
                problems.append("%s.%s: row %d is %r, pyulog %r" % (key, name, row, got[row], expected[row]))
                break
            compared += len(got)

    def same_params(ours, types, pyulog_params, what):
        if set(ours) != set(pyulog_params):
            problems.append("%s: names differ (%d ours, %d pyulog)" % (what, len(ours), len(pyulog_params)))
            return
        for k, v in pyulog_params.items():
            if not same_number(ours[k], v, types[k]):
                problems.append("%s %s: %r, pyulog %r" % (what, k, ours[k], v))

    same_params(facts["initial"], facts["initial_types"], ulog.initial_parameters, "initial parameter")
    changed = [(t, k, v) for t, k, v, _ in facts["changed"]]
    if len(changed) != len(ulog.changed_parameters) or not all(
            a[0] == b[0] and a[1] == b[1] and same_number(a[2], b[2], typ)
            for a, b, typ in zip(changed, ulog.changed_parameters, [c[3] for c in facts["changed"]])):
        problems.append("changed parameters differ:\n  ours   %s\n  pyulog %s"
                        % (changed[:5], ulog.changed_parameters[:5]))
    for bit in sorted(set(facts["defaults"]) | set(ulog._default_parameters)):
        ours = facts["defaults"].get(bit, {})
        same_params({k: v for k, (v, _) in ours.items()}, {k: t for k, (_, t) in ours.items()},
                    ulog._default_parameters.get(bit, {}), "default parameter (bit %d)" % bit)
    if facts["info"] != ulog.msg_info_dict:
        keys = sorted(k for k in set(facts["info"]) | set(ulog.msg_info_dict)
                      if facts["info"].get(k) != ulog.msg_info_dict.get(k))
        problems.append("information differs at %s" % keys)
    if facts["multi"] != ulog.msg_info_multiple_dict:
        problems.append("multi-information differs")
    pyulog_logged = [(m.log_level, m.timestamp, m.message) for m in ulog.logged_messages]
    if facts["logged"] != pyulog_logged:
        problems.append("logged strings differ (%d ours, %d pyulog)" % (len(facts["logged"]), len(pyulog_logged)))
    pyulog_tagged = {tag: [(m.log_level, m.timestamp, m.message) for m in ms]
                     for tag, ms in ulog.logged_messages_tagged.items()}
    if facts["tagged"] != pyulog_tagged:
        problems.append("tagged strings differ")
    pyulog_dropouts = [(d.timestamp, d.duration) for d in ulog.dropouts]
    if facts["dropouts"] != pyulog_dropouts:
        problems.append("dropouts differ: ours %s, pyulog %s" % (facts["dropouts"][:5], pyulog_dropouts[:5]))
    summary = ("%d topics, %d values, %d parameters, %d changes, %d defaults, %d info, %d strings, %d dropouts"
               % (len(rows), compared, len(facts["initial"]), len(changed),
                  sum(len(v) for v in facts["defaults"].values()), len(facts["info"]) + len(facts["multi"]),
                  len(facts["logged"]) + sum(len(v) for v in facts["tagged"].values()), len(facts["dropouts"])))
    return problems, summary


def main():
    tool, shared_dir, shipped_dir = sys.argv[1:4]
    try:
        import pyulog  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        print("skipped: pyulog is not installed (%s); pip install pyulog" % e)
        return SKIP
    data_dir = shared_dir if os.path.isdir(shared_dir) else shipped_dir
    logs = sorted(f for f in os.listdir(data_dir) if f.lower().endswith(".ulg")) if os.path.isdir(data_dir) else []
    if not logs:
        print("skipped: no .ulg file in %s" % data_dir)
        return SKIP
    failed = False
    for name in logs:
        path = os.path.join(data_dir, name)
        lines = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout.splitlines()
        small = subprocess.run([tool, path, "7"], check=True, capture_output=True, text=True).stdout.splitlines()
        problems, summary = compare(path, lines)
        if small != lines:
            problems.append("fed in 7-byte pieces the parser gives other lines than in 4096-byte pieces")
        print("%-56s %s: %s" % (name, "same" if not problems else "DIFFERENT", summary))
        for p in problems[:20]:
            print("  " + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
