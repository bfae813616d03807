"""Generate the MAVLink message catalogue (mavlink_introspect_gen.h/.cpp).

The catalogue's message list is ours (tools/catalogue_manifest.tsv); the field
layouts come from the vendored MAVLink definitions
(third_party/mavlink/message_definitions/v1.0), read with pymavlink's own
definition parser so that wire order, array lengths and extension fields agree
with the C headers that pymavlink's generator makes from the same files.

The generator fails when the definitions differ from the list in any way (a
message missing, one not listed, another member count, another file), so
changed definitions cannot alter the catalogue unnoticed. It also writes, for
every definition file, the ids of the messages that file reaches through its
includes: the dialect tables a MAVLink reader can frame with.

usage:
  gen_catalogue.py --xml-dir DIR --manifest TSV --out-dir DIR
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


def read_definitions(xml_dir):
    """Every dialect file of the folder, parsed on its own: (messages defined
    in each file, files each file includes), by dialect name."""
    defined = {}
    includes = {}
    names = sorted(f[:-4] for f in os.listdir(xml_dir) if f.endswith(".xml"))
    if not names:
        fail("no definition files (*.xml) in %s" % xml_dir)
    for dialect in names:
        xml = mavparse.MAVXML(os.path.join(xml_dir, dialect + ".xml"), mavparse.PROTOCOL_2_0)
        defined[dialect] = xml.message
        includes[dialect] = [os.path.basename(i)[:-4] for i in xml.include]
    for dialect, included in includes.items():
        for other in included:
            if other not in defined:
                fail("%s.xml includes %s.xml, which is not in %s" % (dialect, other, xml_dir))
    return defined, includes


def dialect_members(defined, includes):
    """The message ids of each dialect: its own and those of every file it
    includes, transitively."""
    members = {}
    for dialect in defined:
        seen, todo, ids = set(), [dialect], set()
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            ids.update(msg.id for msg in defined[d])
            todo.extend(includes[d])
        members[dialect] = sorted(ids)
    return members


def compare(manifest, defined):
    """The catalogue is exactly the listed messages: each listed message must be
    defined in its listed file with its listed member count, and no file may
    define a message that is not listed. Returns the messages in list order."""
    by_key = {}
    for dialect, messages in defined.items():
        for msg in messages:
            by_key[(msg.name.lower(), msg.id)] = (dialect, msg)
    problems = []
    selected = []
    listed = set()
    for dialect, name, msgid, count in manifest:
        listed.add((name, msgid))
        found = by_key.get((name, msgid))
        if found is None:
            problems.append("listed but not defined: %s %s (%d)" % (dialect, name, msgid))
            continue
        file_dialect, msg = found
        if file_dialect != dialect:
            problems.append("%s (%d) is listed in %s but defined in %s"
                            % (name, msgid, dialect, file_dialect))
        if len(msg.fields) != count:
            problems.append("%s (%d) has %d members, %d listed"
                            % (name, msgid, len(msg.fields), count))
        selected.append(msg)
    for key, (dialect, msg) in sorted(by_key.items()):
        if key not in listed:
            problems.append("defined but not listed: %s %s (%d)" % (dialect, key[0], key[1]))
    return selected, problems


def field_unit(field):
    """A field's unit as its units attribute names it ("[cm/s]" in pymavlink's
    parse), or None."""
    unit = (field.units or "").strip()
    if unit.startswith("[") and unit.endswith("]"):
        unit = unit[1:-1].strip()
    if any(c in unit for c in '"\\\n'):
        fail("%s: unit %r cannot be written as C text" % (field.name, unit))
    return unit or None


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


def emit(out_dir, selected, table_size, dialects, label):
    stamp = "// Generated by tools/gen_catalogue.py from %s; do not edit.\n" % label
    header = [stamp,
              "// The MAVLink message catalogue: one descriptor, one decoded copy and one\n"
              "// unboxer per message, found by message id through unboxers; and the\n"
              "// message table of every dialect, for framing.\n",
              "#ifndef QUILLMERE_MAVLINK_INTROSPECT_GEN_H\n",
              "#define QUILLMERE_MAVLINK_INTROSPECT_GEN_H\n\n",
              "#include <cstddef>\n",
              "#include <cstdint>\n\n",
              '#include "mavlink_types.h"\n',
              '#include "packets/table.h"\n\n',
              "typedef cStruct* (*unboxer)(const mavlink_message_t*);\n\n",
              "// Indexed by message id; null where no message is catalogued. Fixed from\n"
              "// load to unload.\n",
              "extern unboxer const unboxers[%d];\n\n" % table_size,
              "// What framing needs of a catalogued message, by message id.\n",
              "struct mavlinkMessageInfo {\n",
              "    uint16_t id;\n",
              "    uint8_t crcExtra;      // checksum seed byte\n",
              "    uint8_t minLength;     // payload bytes without extension fields\n",
              "    uint8_t maxLength;     // payload bytes with extension fields\n",
              "};\n",
              "extern const mavlinkMessageInfo mavlinkMessages[%d];  // by id\n\n"
              % len(selected),
              "// The unit each member's value is in, as the definitions' units\n"
              "// attributes name it (\"cdeg\", \"mV\", ...; null for none), in member\n"
              "// order; by message id, null for a message with no unit at all.\n",
              "extern const char* const* const mavlinkFieldUnits[%d];\n\n" % table_size,
              "// A dialect: a definition file with every file it includes, transitively.\n",
              "struct mavlinkDialect {\n",
              "    const char* name;      // the file name without .xml\n",
              "    const uint16_t* ids;   // its message ids, ascending\n",
              "    size_t count;\n",
              "};\n",
              "extern const mavlinkDialect mavlinkDialects[%d];  // by name\n"
              % len(dialects),
              "constexpr size_t mavlinkDialectCount = %d;\n\n" % len(dialects)]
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

    with_units = set()
    for msg in selected:
        units = [field_unit(field) for field in msg.ordered_fields]
        if not any(units):
            continue
        with_units.add(msg.id)
        unit.append("static const char* const units_%s[%d] = {%s};\n"
                    % (msg.name.lower(), len(units),
                       ", ".join('"%s"' % u if u else "nullptr" for u in units)))
    unit.append("\nconst char* const* const mavlinkFieldUnits[%d] = {\n" % table_size)
    by_id = {msg.id: msg.name.lower() for msg in selected}
    for start in range(0, table_size, 8):
        row = [("units_" + by_id[i]) if i in with_units else "nullptr"
               for i in range(start, min(start + 8, table_size))]
        unit.append("    /* %5d */ %s,\n" % (start, ", ".join(row)))
    unit.append("};\n\n")

    unit.append("unboxer const unboxers[%d] = {\n" % table_size)
    for start in range(0, table_size, 8):
        row = [("unbox_" + by_id[i]) if i in by_id else "0"
               for i in range(start, min(start + 8, table_size))]
        unit.append("    /* %5d */ %s,\n" % (start, ", ".join(row)))
    unit.append("};\n\n")

    unit.append("const mavlinkMessageInfo mavlinkMessages[%d] = {\n" % len(selected))
    for msg in sorted(selected, key=lambda m: m.id):
        unit.append("    {%d, %d, %d, %d},  // %s\n" % (msg.id, msg.crc_extra,
                                                        msg.wire_min_length,
                                                        msg.wire_length, msg.name.lower()))
    unit.append("};\n\n")
    for name, ids in dialects:
        unit.append("static const uint16_t dialect_%s[%d] = {\n" % (name, len(ids)))
        for start in range(0, len(ids), 12):
            unit.append("    %s,\n" % ", ".join(str(i) for i in ids[start:start + 12]))
        unit.append("};\n")
    unit.append("\nconst mavlinkDialect mavlinkDialects[%d] = {\n" % len(dialects))
    for name, ids in dialects:
        unit.append('    {"%s", dialect_%s, %d},\n' % (name, name, len(ids)))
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml-dir", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--out-dir", required=True)
    args = ap.parse_args()

    manifest = read_manifest(args.manifest)
    defined, includes = read_definitions(args.xml_dir)
    selected, problems = compare(manifest, defined)
    if problems:
        fail("the MAVLink definitions in %s differ from the message list %s:\n  %s"
             % (args.xml_dir, args.manifest, "\n  ".join(problems)))

    ids = [msg.id for msg in selected]
    if len(set(ids)) != len(ids):
        fail("two listed messages share an id")
    for msg in selected:
        check_layout(msg)
    table_size = max(ids) + 1
    if table_size > 65536:
        fail("message id %d does not fit the 16-bit type number" % (table_size - 1))
    dialects = sorted(dialect_members(defined, includes).items(),
                      key=lambda item: item[0])
    for name, _ in dialects:
        if not name.isidentifier():
            fail("dialect file name %r cannot name a table" % name)
    os.makedirs(args.out_dir, exist_ok=True)
    emit(args.out_dir, selected, table_size, dialects,
         "the MAVLink definitions in %s" % os.path.basename(os.path.normpath(args.xml_dir)))


if __name__ == "__main__":
    main()
