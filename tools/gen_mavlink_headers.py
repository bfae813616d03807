"""Generate the MAVLink C headers (wire protocol 2.0) with pymavlink's own
generator, from the vendored dialect definitions.

usage: gen_mavlink_headers.py OUTPUT_DIR XML_DIR
"""
import os
import sys

from pymavlink.generator import mavgen


def main():
    out_dir, xml_dir = sys.argv[1], sys.argv[2]
    # all.xml includes every dialect the catalogue covers; mavgen writes one
    # directory per included dialect, common among them.
    opts = mavgen.Opts(output=out_dir, wire_protocol="2.0", language="C",
                       validate=False)
    if not mavgen.mavgen(opts, [os.path.join(xml_dir, "all.xml")]):
        sys.exit("mavgen failed")


if __name__ == "__main__":
    main()
