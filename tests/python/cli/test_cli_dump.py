"""quillmere dump as a person reads it: a time first on every line, the
MAVLink sender, physical values with --scaled, and floats in the fewest
digits that give back the stored value; and what it says of frames the
dialect does not decode."""
import json
import random
import struct

import pytest

from clihelpers import quillmere
from logwriters import DataFlashWriter, mavlink_frame, mavlink_message_class, mavlink_payload
from quillmere_export.values import shortest_float32

STAMP = 1_700_000_000_000_000  # 2023-11-14T22:13:20Z, in microseconds


def frame(msg, sysid, compid, **fields):
    cls = mavlink_message_class(msg)
    return mavlink_frame(cls.id, mavlink_payload(msg, **fields), cls.crc_extra,
                         sysid=sysid, compid=compid)


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dump")
    frames = [
        frame("HEARTBEAT", 1, 1, type=2, autopilot=3),
        frame("ATTITUDE", 1, 1, time_boot_ms=61500, roll=0.023, yaw=-1.5),
        frame("AHRS2", 1, 1, roll=0.25),
        frame("HEARTBEAT", 255, 190, type=6),
    ]
    tlog = b"".join(struct.pack(">Q", STAMP + 250_000 * k) + f for k, f in enumerate(frames))
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcf", "TimeUS,Roll,Err")
    w.fmt(0x82, "POS", "QLe", "TimeUS,Lat,Alt")
    w.packet(0x81, 2500000, -4510, 0.023)
    w.packet(0x82, 2600000, -353632610, 58400)
    paths = {"tlog": folder / "flight.tlog", "bin": folder / "flight.bin"}
    paths["tlog"].write_bytes(tlog)
    paths["bin"].write_bytes(w.data())
    return paths


HB = "custom_mode={} type={} autopilot={} base_mode=0 system_status=0 mavlink_version=0"
ATT = "time_boot_ms=61500 roll=0.023 pitch=0.0 yaw=-1.5 rollspeed=0.0 pitchspeed=0.0 yawspeed=0.0"


@pytest.mark.parametrize("log,options,lines", [
    ("tlog", ["--types", "heartbeat,attitude"], [
        "61.25 heartbeat _sysid=1 _compid=1 " + HB.format(0, 2, 3),
        "61.5 attitude _sysid=1 _compid=1 " + ATT,
        "- heartbeat _sysid=255 _compid=190 " + HB.format(0, 6, 0),
    ]),
    ("tlog", ["--types", "HEARTBEAT,ATTITUDE", "--utc"], [
        "2023-11-14T22:13:20.000000Z heartbeat _sysid=1 _compid=1 " + HB.format(0, 2, 3),
        "2023-11-14T22:13:20.250000Z attitude _sysid=1 _compid=1 " + ATT,
        "2023-11-14T22:13:20.750000Z heartbeat _sysid=255 _compid=190 " + HB.format(0, 6, 0),
    ]),
    ("tlog", ["--types", "ahrs2"], [
        "61.75 ahrs2 _sysid=1 _compid=1 roll=0.25 pitch=0.0 yaw=0.0 altitude=0.0 lat=0 lng=0",
    ]),
    ("bin", [], [
        "2.5 ATT TimeUS=2500000 Roll=-4510 Err=0.023",
        "2.6 POS TimeUS=2600000 Lat=-353632610 Alt=58400",
    ]),
    ("bin", ["--scaled"], [
        "2.5 ATT TimeUS=2500000 Roll=-45.1 Err=0.023",
        "2.6 POS TimeUS=2600000 Lat=-35.363261 Alt=584.0",
    ]),
    ("bin", ["--utc", "--types", "ATT"], [
        "- ATT TimeUS=2500000 Roll=-4510 Err=0.023",
    ]),
], ids=["tlog", "tlog-utc", "tlog-ardupilot", "bin", "bin-scaled", "bin-utc-unknown"])
def test_text_lines(logs, log, options, lines):
    proc = quillmere("dump", logs[log], *options)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == lines


@pytest.mark.parametrize("log,options,records", [
    ("tlog", ["--types", "attitude"], [
        {"time": 61.5, "name": "attitude", "packet_type": 30, "protocol": "mavlink",
         "sysid": 1, "compid": 1,
         "fields": {"time_boot_ms": 61500, "roll": 0.023, "pitch": 0.0, "yaw": -1.5,
                    "rollspeed": 0.0, "pitchspeed": 0.0, "yawspeed": 0.0}}]),
    ("tlog", ["--types", "heartbeat", "--utc"], [
        {"utc": "2023-11-14T22:13:20.000000Z", "name": "heartbeat", "packet_type": 0,
         "protocol": "mavlink", "sysid": 1, "compid": 1,
         "fields": {"custom_mode": 0, "type": 2, "autopilot": 3, "base_mode": 0,
                    "system_status": 0, "mavlink_version": 0}},
        {"utc": "2023-11-14T22:13:20.750000Z", "name": "heartbeat", "packet_type": 0,
         "protocol": "mavlink", "sysid": 255, "compid": 190,
         "fields": {"custom_mode": 0, "type": 6, "autopilot": 0, "base_mode": 0,
                    "system_status": 0, "mavlink_version": 0}}]),
    ("bin", ["--types", "ATT", "--scaled"], [
        {"time": 2.5, "name": "ATT", "packet_type": 0x81, "protocol": "data_flash",
         "fields": {"TimeUS": 2500000, "Roll": -45.1, "Err": 0.023}}]),
], ids=["tlog", "tlog-utc", "bin-scaled"])
def test_json_lines(logs, log, options, records):
    proc = quillmere("dump", logs[log], "--output", "jsonl", *options)
    assert (proc.returncode, proc.stderr) == (0, "")
    got = [json.loads(line) for line in proc.stdout.splitlines()]
    assert got == records
    # The time leads each line, as it does in text.
    assert all(line.startswith('{"time"') or line.startswith('{"utc"')
               for line in proc.stdout.splitlines())


@pytest.mark.parametrize("log,options,rows", [
    ("tlog", ["--types", "attitude"], [
        "time,_sysid,_compid,time_boot_ms,roll,pitch,yaw,rollspeed,pitchspeed,yawspeed",
        "61.5,1,1,61500,0.023,0.0,-1.5,0.0,0.0,0.0"]),
    ("tlog", ["--types", "heartbeat", "--utc"], [
        "utc,_sysid,_compid,custom_mode,type,autopilot,base_mode,system_status,mavlink_version",
        "2023-11-14T22:13:20.000000Z,1,1,0,2,3,0,0,0",
        "2023-11-14T22:13:20.750000Z,255,190,0,6,0,0,0,0"]),
    ("bin", ["--types", "POS", "--scaled"], [
        "time,TimeUS,Lat,Alt",
        "2.6,2600000,-35.363261,584.0"]),
    ("bin", ["--types", "ATT", "--utc"], [
        "utc,TimeUS,Roll,Err",
        ",2500000,-4510,0.023"]),
], ids=["tlog", "tlog-utc", "bin-scaled", "bin-utc-unknown"])
def test_csv_tables(logs, log, options, rows):
    proc = quillmere("dump", logs[log], "--output", "csv", *options)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == rows


@pytest.mark.parametrize("options,note", [
    (["--dialect", "common"],
     "{log}: 1 intact MAVLink frames of messages outside the dialect 'common' were not "
     "decoded: ahrs2 (1); the dialect 'ardupilotmega' decodes them"),
    (["--dialect", "common", "--types", "AHRS2,heartbeat"],
     "{log}: no packet of type 'AHRS2' decoded, but 1 intact frames of it are outside the "
     "dialect 'common'; the dialect 'ardupilotmega' decodes them"),
    (["--types", "nope,heartbeat"], "no packet of type 'nope' in {log}"),
], ids=["common", "common-types", "missing"])
def test_what_is_not_decoded_is_said_once(logs, options, note):
    proc = quillmere("dump", logs["tlog"], *options)
    assert proc.returncode == 0
    assert proc.stderr == f"quillmere dump: {note.format(log=logs['tlog'])}\n"
    assert "ahrs2" not in proc.stdout and proc.stdout.count("heartbeat") == 2


@pytest.mark.parametrize("stored,text", [
    (0.023, "0.023"), (0.1, "0.1"), (1 / 3, "0.33333334"), (-1.5, "-1.5"), (100000.0, "100000.0"),
    (16777217.0, "16777216.0"), (3.4028234663852886e38, "3.4028235e+38"), (1e-45, "1e-45"),
    (0.0, "0.0"), (-0.0, "-0.0"), (float("inf"), "inf"), (float("nan"), "nan"),
])
def test_float32_in_the_fewest_digits(stored, text):
    value = struct.unpack("<f", struct.pack("<f", stored))[0]
    assert repr(shortest_float32(value)) == text


def test_float32_shortest_text_agrees_with_numpy():
    np = pytest.importorskip("numpy")
    rng = random.Random(14)
    for _ in range(20000):
        value = np.frombuffer(rng.getrandbits(32).to_bytes(4, "little"), dtype=np.float32)[0]
        if not np.isfinite(value):
            continue
        ours = shortest_float32(float(value))
        assert np.float32(ours) == value
        # numpy writes a float32 in its shortest unique digits too.
        assert ours == float(np.format_float_scientific(value, unique=True)), value
