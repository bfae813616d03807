"""Generate the MAVLink message catalogue (mavlink_introspect_gen.h/.cpp).

The catalogue's message list is ours (tools/catalogue_manifest.tsv); the field
layouts come from the MAVLink definitions bundled with the pinned pymavlink,
read with pymavlink's own definition parser so that wire order, array lengths
and extension fields agree with the generated C headers.

The pinned definitions do not carry every listed message, and some carry a
different field list. Those differences are known and recorded in
tools/catalogue_deviations.tsv; the generator fails when the differences it
finds are not exactly the recorded ones, so a pin change cannot alter the
catalogue unnoticed.

usage:
  gen_catalogue.py --xml-dir DIR --manifest TSV --deviations TSV --out-dir DIR
  gen_catalogue.py --xml-dir DIR --manifest TSV --deviations TSV --write-deviations
"""
import argparse
import os
import sys

from pymavlink.generator import mavparse

# Field type of the definitions -> cType enumerator.
CTYPE = {
    "char": "CHAR",
    "int8_t": "INT8_T",
    "uint8_t": "UINT8_T",
    "int16_t": "INT16_T",
    "uint16_t": "UINT16_T",
    "int32_t": "INT32_T",
    "uint32_t": "UINT32_T",
    "int64_t": "INT64_T",
    "uint64_t": "UINT64_T",
    "float": "FLOAT",
    "double": "DOUBLE",
}

DEVIATION_HEADER = (
    "# Known differences between tools/catalogue_manifest.tsv and the MAVLink\n"
    "# definitions of the pinned pymavlink (%s). Written by\n"
    "# tools/gen_catalogue.py --write-deviations; the build fails when the\n"
    "# differences found differ from these lines.\n"
    "# kind: missing = listed, not defined (left out of the catalogue);\n"
    "#       members = defined with another member count (definition used);\n"
    "#       moved   = defined in another dialect file than listed;\n"
    "#       added   = defined in minimal or common, not listed: catalogued, since\n"
    "#                 the reader's frame parser accepts it;\n"
    "#       extra   = defined in another listed dialect file, not listed (left out).\n"
    "# kind\tdialect\tmessage\tid\tlisted\tdefined\n"
)


def fail(text):
    sys.stderr.write("gen_catalogue: error: %s\n" % text)
    sys.exit(1)


def read_manifest(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 4:
                fail("%s:%d: expected 4 tab-separated columns" % (path, lineno))
            dialect, name, msgid, members = cols
            entries.append((dialect, name, int(msgid), int(members)))
    if not entries:
        fail("%s holds no messages" % path)
    return entries


# The dialects whose messages the MAVLink reader's frame parser accepts.
FRAME_PARSER_DIALECTS = ("minimal", "common")


def read_definitions(xml_dir, dialects):
    """Messages of each dialect file, parsed on their own (includes are not
    followed, so each message is attributed to the file that defines it)."""
    by_key = {}
    per_file = {}
    for dialect in dialects:
        path = os.path.join(xml_dir, dialect + ".xml")
        if not os.path.exists(path):
            fail("definition file %s not found" % path)
        xml = mavparse.MAVXML(path, mavparse.PROTOCOL_2_0)
        per_file[dialect] = xml.message
        for msg in xml.message:
            by_key[(msg.name.lower(), msg.id)] = (dialect, msg)
    return by_key, per_file


def compare(manifest, by_key, per_file):
    """Returns (selected messages in manifest order, deviation lines)."""
    deviations = []
    selected = []
    listed = set()
    for dialect, name, msgid, count in manifest:
        listed.add((name, msgid))
        found = by_key.get((name, msgid))
        if found is None:
            deviations.append(("missing", dialect, name, msgid, count, "-"))
            continue
        file_dialect, msg = found
        if file_dialect != dialect:
            deviations.append(("moved", dialect, name, msgid, dialect, file_dialect))
        if len(msg.fields) != count:
            deviations.append(("members", dialect, name, msgid, count, len(msg.fields)))
        selected.append(msg)
    for dialect, messages in per_file.items():
        for msg in messages:
            if (msg.name.lower(), msg.id) in listed:
                continue
            if dialect in FRAME_PARSER_DIALECTS:
                # The reader's frame parser accepts this message, so it must
                # have an unboxer: an accepted frame without one would be
                # counted and then silently dropped.
                deviations.append(("added", dialect, msg.name.lower(), msg.id, "-",
                                   len(msg.fields)))
                selected.append(msg)
            else:
                deviations.append(("extra", dialect, msg.name.lower(), msg.id, "-",
                                   len(msg.fields)))
    lines = ["\t".join(str(c) for c in d) for d in deviations]
    return selected, sorted(lines)


def read_recorded(path):
    lines = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                lines.append(line)
    return sorted(lines)


def check_layout(msg):
    """The catalogue relies on the members tiling the payload in wire order."""
    offset = 0
    for field in msg.ordered_fields:
        if field.type not in CTYPE:
            fail("%s.%s: field type %s has no cType" % (msg.name, field.name, field.type))
        if field.wire_offset != offset:
            fail("%s.%s: wire offset %d, expected %d" % (msg.name, field.name,
                                                         field.wire_offset, offset))
        offset += field.wire_length
    if offset != msg.wire_length or offset > 255:
        fail("%s: members cover %d bytes of a %d-byte payload" % (msg.name, offset,
                                                                  msg.wire_length))


def emit(out_dir, selected, table_size, pin):
    stamp = ("// Generated by tools/gen_catalogue.py from the MAVLink definitions of "
             "pymavlink %s; do not edit.\n" % pin)
    header = [stamp,
              "// The MAVLink message catalogue: one descriptor, one decoded copy and one\n"
              "// unboxer per message, found by message id through unboxers.\n",
              "#ifndef QUILLMERE_MAVLINK_INTROSPECT_GEN_H\n",
              "#define QUILLMERE_MAVLINK_INTROSPECT_GEN_H\n\n",
              '#include "mavlink_types.h"\n',
              '#include "table.h"\n\n',
              "typedef cStruct* (*unboxer)(const mavlink_message_t*);\n\n",
              "// Indexed by message id; null where no message is catalogued. Fixed from\n"
              "// load to unload.\n",
              "extern unboxer const unboxers[%d];\n\n" % table_size]
    for msg in selected:
        header.append("cStruct* unbox_%s(const mavlink_message_t* message);\n"
                      % msg.name.lower())
    header.append("\n#endif\n")

    unit = [stamp,
            "// Member values point into packed structures (as do the MAVLink headers'\n"
            "// own encoders); they are only ever read as bytes through void*, so the\n"
            "// unaligned addresses are harmless.\n",
            "#if defined(__GNUC__) && !defined(__clang__)\n",
            '#pragma GCC diagnostic ignored "-Waddress-of-packed-member"\n',
            "#endif\n",
            "#if defined(__clang__)\n",
            '#pragma clang diagnostic ignored "-Waddress-of-packed-member"\n',
            "#endif\n\n",
            '#include "mavlink_introspect_gen.h"\n\n',
            '#include "all/mavlink.h"\n\n']
    for msg in selected:
        name = msg.name.lower()
        unit.append("cStruct* unbox_%s(const mavlink_message_t* message) {\n" % name)
        unit.append("    static mavlink_%s_t parsed;\n" % name)
        unit.append("    static cMember members[%d] = {\n" % len(msg.ordered_fields))
        for field in msg.ordered_fields:
            unit.append('        {const_cast<char*>("%s"), &parsed.%s, %d, %s},\n'
                        % (field.name, field.name, field.array_length or 1,
                           CTYPE[field.type]))
        unit.append("    };\n")
        unit.append('    static cStruct record = {const_cast<char*>("%s"), members, %d, %d};\n'
                    % (name, len(msg.ordered_fields), msg.id))
        unit.append("    mavlink_msg_%s_decode(message, &parsed);\n" % name)
        unit.append("    return &record;\n}\n\n")

    by_id = {msg.id: msg.name.lower() for msg in selected}
    unit.append("unboxer const unboxers[%d] = {\n" % table_size)
    for start in range(0, table_size, 8):
        row = [("unbox_" + by_id[i]) if i in by_id else "0"
               for i in range(start, min(start + 8, table_size))]
        unit.append("    /* %5d */ %s,\n" % (start, ", ".join(row)))
    unit.append("};\n")

    write_if_changed(os.path.join(out_dir, "mavlink_introspect_gen.h"), "".join(header))
    write_if_changed(os.path.join(out_dir, "mavlink_introspect_gen.cpp"), "".join(unit))


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                os.utime(path)
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def pinned_version():
    try:
        from importlib.metadata import version
        return version("pymavlink")
    except Exception:  # the version only labels output
        return "unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml-dir", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--deviations", required=True)
    ap.add_argument("--out-dir")
    ap.add_argument("--write-deviations", action="store_true")
    args = ap.parse_args()

    manifest = read_manifest(args.manifest)
    dialects = []
    for dialect, _, _, _ in manifest:
        if dialect not in dialects:
            dialects.append(dialect)
    by_key, per_file = read_definitions(args.xml_dir, dialects)
    selected, found = compare(manifest, by_key, per_file)
    pin = pinned_version()

    if args.write_deviations:
        with open(args.deviations, "w", encoding="utf-8") as f:
            f.write(DEVIATION_HEADER % pin)
            for line in found:
                f.write(line + "\n")
        return

    recorded = read_recorded(args.deviations)
    if found != recorded:
        new = sorted(set(found) - set(recorded))
        gone = sorted(set(recorded) - set(found))
        text = ["the MAVLink definitions in %s (pymavlink %s) no longer differ from %s "
                "as recorded in %s." % (args.xml_dir, pin, args.manifest, args.deviations)]
        if new:
            text.append("Differences not recorded:\n  " + "\n  ".join(new))
        if gone:
            text.append("Recorded differences no longer found:\n  " + "\n  ".join(gone))
        text.append("Either pin the pymavlink version the record was made for, or review "
                    "the catalogue and rerun with --write-deviations.")
        fail("\n".join(text))

    ids = [msg.id for msg in selected]
    if len(set(ids)) != len(ids):
        fail("two selected messages share an id")
    for msg in selected:
        check_layout(msg)
    table_size = max(entry[2] for entry in manifest) + 1
    if table_size > 65536:
        fail("message id %d does not fit the 16-bit type number" % (table_size - 1))
    # The table ends at the largest listed id; a message catalogued beyond it
    # (an added one) would have an unboxer that no lookup finds.
    beyond = sorted("%s (%d)" % (msg.name.lower(), msg.id) for msg in selected
                    if msg.id >= table_size)
    if beyond:
        fail("message ids beyond the unboxers table of %d entries: %s"
             % (table_size, ", ".join(beyond)))
    if not args.out_dir:
        fail("--out-dir is required")
    os.makedirs(args.out_dir, exist_ok=True)
    emit(args.out_dir, selected, table_size, pin)


if __name__ == "__main__":
    main()
