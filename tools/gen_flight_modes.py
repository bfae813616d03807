"""Generate quillmere_flight/_modes.py: flight-mode names per vehicle type.

Written at build time from the vendored MAVLink definitions (the enumerations
COPTER_MODE, PLANE_MODE, ROVER_MODE, SUB_MODE and TRACKER_MODE of
ardupilotmega.xml), so a mode number reads as the name pilots know it by:
COPTER_MODE_ALT_HOLD -> "ALT_HOLD".

usage:
  gen_flight_modes.py --xml-dir DIR --out FILE
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_catalogue import write_if_changed  # noqa: E402

# vehicle -> enumeration
VEHICLE_ENUMS = {
    "copter": "COPTER_MODE",
    "plane": "PLANE_MODE",
    "rover": "ROVER_MODE",
    "sub": "SUB_MODE",
    "tracker": "TRACKER_MODE",
}


def fail(text):
    sys.stderr.write("gen_flight_modes: error: %s\n" % text)
    sys.exit(1)


def mode_names(xml_dir):
    from pymavlink.generator import mavparse

    path = os.path.join(xml_dir, "ardupilotmega.xml")
    if not os.path.isfile(path):
        fail("no ardupilotmega.xml in %s" % xml_dir)
    xml = mavparse.MAVXML(path, mavparse.PROTOCOL_2_0)
    enums = {e.name: e for e in xml.enum}
    names = {}
    for vehicle, enum_name in VEHICLE_ENUMS.items():
        enum = enums.get(enum_name)
        if enum is None:
            fail("ardupilotmega.xml has no enumeration %s" % enum_name)
        prefix = enum_name + "_"
        table = {}
        for entry in enum.entry:
            if entry.name.endswith("_ENUM_END"):
                continue  # the generator's own end marker
            if not entry.name.startswith(prefix):
                fail("%s entry %s lacks the prefix %s" % (enum_name, entry.name, prefix))
            table[int(entry.value)] = entry.name[len(prefix):]
        if not table:
            fail("enumeration %s has no entries" % enum_name)
        names[vehicle] = table
    return names


def render(names, label):
    out = ["# Generated at build time by tools/gen_flight_modes.py from %s;\n" % label,
           "# not kept in the repository.\n\n",
           "# vehicle -> mode number -> name\nMODE_NAMES = {\n"]
    for vehicle in VEHICLE_ENUMS:
        out.append("    %r: {\n" % vehicle)
        for value, name in sorted(names[vehicle].items()):
            out.append("        %d: %r,\n" % (value, name))
        out.append("    },\n")
    out.append("}\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml-dir", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    names = mode_names(args.xml_dir)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    label = "ardupilotmega.xml in %s" % os.path.basename(os.path.normpath(args.xml_dir))
    write_if_changed(args.out, render(names, label))


if __name__ == "__main__":
    main()
