"""Generate quillmere_flight/_mavlink.py: what the Python packages need to know of MAVLink.

Written at build time from the same vendored definitions as the message
catalogue, so the command and the module agree on every message:

* ENUMS: the names of the values of a few enumerations the command shows
  (MAV_TYPE, MAV_AUTOPILOT, FIRMWARE_VERSION_TYPE).

(The units the definitions give the fields are the module's: its tables'
column metadata.)

usage:
  gen_cli_tables.py --xml-dir DIR --out FILE
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_catalogue import read_definitions, write_if_changed  # noqa: E402

ENUMS = ("MAV_TYPE", "MAV_AUTOPILOT", "FIRMWARE_VERSION_TYPE")


def enum_names(defined_files, xml_dir):
    from pymavlink.generator import mavparse

    names = {e: {} for e in ENUMS}
    for dialect in sorted(defined_files):
        xml = mavparse.MAVXML(os.path.join(xml_dir, dialect + ".xml"), mavparse.PROTOCOL_2_0)
        for enum in xml.enum:
            if enum.name not in names:
                continue
            for entry in enum.entry:
                if entry.name.endswith("_ENUM_END"):
                    continue  # the generator's own end marker
                names[enum.name].setdefault(int(entry.value), entry.name)
    return names


def render(enums, label):
    out = ["# Generated at build time by tools/gen_cli_tables.py from %s;\n" % label,
           "# not kept in the repository.\n\n",
           "# enumeration: value -> name\nENUMS = {\n"]
    for enum in ENUMS:
        out.append("    %r: {\n" % enum)
        for value, name in sorted(enums[enum].items()):
            out.append("        %d: %r,\n" % (value, name))
        out.append("    },\n")
    out.append("}\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml-dir", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    defined, _ = read_definitions(args.xml_dir)
    enums = enum_names(defined, args.xml_dir)
    for enum, values in enums.items():
        if not values:
            sys.stderr.write("gen_cli_tables: error: no enumeration %s in %s\n"
                             % (enum, args.xml_dir))
            sys.exit(1)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    label = "the MAVLink definitions in %s" % os.path.basename(os.path.normpath(args.xml_dir))
    write_if_changed(args.out, render(enums, label))


if __name__ == "__main__":
    main()
