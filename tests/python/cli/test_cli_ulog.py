"""The quillmere command on PX4 ULog logs: dump gives each packet's topic
instance and the logged strings, params the final parameter values, info
what the log says about itself (against pyulog), check and modes the PX4
flight, cut a log of a flight mode that pyulog reads."""
import csv
import re
import io
import json

import numpy as np
import pytest

from clihelpers import quillmere
from conftest import real_log_params
from ulogwriter import ULogWriter, two_instance_log


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    data, rows, strings = two_instance_log()
    path = tmp_path_factory.mktemp("ulog") / "flight.ulg"
    path.write_bytes(data)
    return path, rows, strings


def test_dump_text_names_the_instance(written):
    path, rows, strings = written
    run = quillmere("dump", path, "--types", "sensor")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    expected = [r for pair in zip(rows[("sensor", 0)], rows[("sensor", 1)]) for r in pair]
    assert len(lines) == len(expected)
    for i, (line, row) in enumerate(zip(lines, expected)):
        assert line.startswith(f"{row['timestamp'] / 1e6} sensor _multi_id={i % 2} timestamp={row['timestamp']} ")


def test_dump_jsonl_gives_strings_with_level_and_tag(written):
    path, _, strings = written
    run = quillmere("dump", path, "--types", "logging", "--output", "jsonl")
    assert run.returncode == 0, run.stderr
    records = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["fields"] for r in records] == strings
    assert {(r["protocol"], r["packet_type"], r["name"]) for r in records} == {("ulog", 0xFFFF, "logging")}


def test_dump_csv_leads_with_the_instance(written):
    path, rows, _ = written
    run = quillmere("dump", path, "--types", "esc", "--output", "csv")
    assert run.returncode == 0, run.stderr
    table = list(csv.reader(io.StringIO(run.stdout)))
    assert table[0][:3] == ["time", "_multi_id", "timestamp"]
    assert [int(r[2]) for r in table[1:]] == [r["timestamp"] for r in rows[("esc", 0)]]


def params_of(run):
    assert run.returncode == 0, run.stderr
    return {name: float(value) for name, value in (line.split(" ") for line in run.stdout.splitlines())}


def same_parameter(text_value, value):
    # Float parameters are 32-bit: the text must give that float back.
    return np.float32(text_value) == np.float32(value) if isinstance(value, float) else text_value == value


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_params_are_the_initial_values_with_the_changes_applied(path):
    pyulog = pytest.importorskip("pyulog")
    reference = pyulog.ULog(str(path))
    final = dict(reference.initial_parameters)
    for _, name, value in reference.changed_parameters:
        final[name] = value
    ours = params_of(quillmere("params", path))
    assert sorted(ours) == sorted(final)
    assert all(same_parameter(ours[n], v) for n, v in final.items()), path.name


def test_params_of_a_written_log_take_the_last_change(tmp_path):
    w = ULogWriter()
    w.parameter("int32_t", "SYS_AUTOSTART", 4001)
    w.parameter("float", "MC_ROLL_P", 6.5)
    w.format("t:uint64_t timestamp;int32_t v")
    w.subscribe(0, "t")
    w.data(0, w.pack("t", 10, 1))
    w.parameter("float", "MC_ROLL_P", 0.1)
    w.parameter("int32_t", "SYS_AUTOSTART", -3)
    path = tmp_path / "p.ulg"
    path.write_bytes(w.bytes())
    run = quillmere("params", path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "MC_ROLL_P 0.1\nSYS_AUTOSTART -3\n"


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_sql_answers_over_a_ulog_log_as_pyulog_reads_it(path):
    """Each topic is a table, its instances told by _multi_id: per instance,
    the row count and a field's sum (a float field where the topic has one)
    are those of pyulog's arrays."""
    pytest.importorskip("duckdb")
    pyulog = pytest.importorskip("pyulog")
    reference = pyulog.ULog(str(path))
    by_topic = {}
    for d in reference.data_list:
        by_topic.setdefault(d.name, []).append(d)
    # A few topics of each log: the largest ones, with a float field.
    chosen = sorted(by_topic, key=lambda n: -sum(len(d.data["timestamp"]) for d in by_topic[n]))
    asked = 0
    for topic in chosen:
        field = next((f for f in by_topic[topic][0].data
                      if by_topic[topic][0].data[f].dtype.kind == "f"), None)
        if field is None or not topic.isidentifier():
            continue
        run = quillmere("sql", path, f'SELECT _multi_id, count(*), sum(CAST("{field}" AS DOUBLE)) '
                                     f"FROM {topic} GROUP BY 1 ORDER BY 1", "--output", "csv")
        assert run.returncode == 0, run.stderr
        rows = list(csv.reader(io.StringIO(run.stdout)))[1:]
        expected = sorted((d.multi_id, len(d.data["timestamp"]),
                           float(np.sum(d.data[field].astype(np.float64)))) for d in by_topic[topic])
        assert [(int(m), int(n)) for m, n, _ in rows] == [(m, n) for m, n, _ in expected], topic
        for (_, _, s), (_, _, e) in zip(rows, expected):
            assert (s == "" and np.isnan(e)) or float(s) == pytest.approx(e, rel=1e-12, nan_ok=True)
        asked += 1
        if asked == 3:
            break
    assert asked > 0


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_info_tells_what_the_log_says_about_itself_as_pyulog_reads_it(path):
    pyulog = pytest.importorskip("pyulog")
    reference = pyulog.ULog(str(path))
    run = quillmere("info", path, "--json")
    assert run.returncode == 0, run.stderr
    [info] = json.loads(run.stdout)
    ulog = info["ulog"]
    assert info["format"] == "ulog"
    expected_info = {k: f"<{len(v)} bytes>" if isinstance(v, bytes) else v
                     for k, v in reference.msg_info_dict.items()}
    assert ulog["information"] == expected_info
    assert ulog["system"]["name"] == reference.msg_info_dict["sys_name"]
    assert ulog["system"]["hardware"] == reference.msg_info_dict["ver_hw"]
    assert set(ulog["multi_information"]) == set(reference.msg_info_multiple_dict)
    for key, values in reference.msg_info_multiple_dict.items():
        assert [len(v) for v in ulog["multi_information"][key]] == [len(v) for v in values]
    assert ulog["parameters"] == {"initial": len(reference.initial_parameters),
                                  "changes": len(reference.changed_parameters)}
    assert info["parameters"] == len(reference.initial_parameters)
    assert ulog["default_parameters"] == {"system": len(reference.get_default_parameters(0)),
                                          "configuration": len(reference.get_default_parameters(1))}
    assert ulog["dropouts"]["count"] == len(reference.dropouts)
    assert ulog["dropouts"]["total_s"] == pytest.approx(sum(d.duration for d in reference.dropouts) / 1e3)
    strings = list(reference.logged_messages) + [m for ms in reference.logged_messages_tagged.values() for m in ms]
    by_level = {}
    for m in strings:
        by_level[m.log_level_str()] = by_level.get(m.log_level_str(), 0) + 1
    assert ulog["messages"]["by_level"] == by_level
    # Packets count the topics' rows, not the parameters.
    assert info["packets"] == sum(len(d.data["timestamp"]) for d in reference.data_list)
    assert "parameter" not in info["types"]
    # The span of the topics' stamped times, within pyulog's.
    stamped = np.concatenate([d.data["timestamp"][d.data["timestamp"] != 0] for d in reference.data_list])
    assert info["time"]["first"] == pytest.approx(stamped.min() / 1e6)
    assert info["time"]["last"] == pytest.approx(stamped.max() / 1e6)


def test_info_text_of_a_written_log_names_its_dropouts_and_warnings(tmp_path):
    from ulogwriter import WARNING

    w = ULogWriter()
    w.info("char[3]", "sys_name", b"PX4")
    w.info("char[10]", "ver_hw", b"PX4_FMU_V6")
    w.format("t:uint64_t timestamp;float x")
    w.subscribe(0, "t")
    for i in range(1, 6):
        w.data(0, w.pack("t", i * 100_000, float(i)))
        if i in (2, 4):
            w.dropout(120)
    w.logged(WARNING, 450_000, "Baro \x1b[31m noisy")
    path = tmp_path / "w.ulg"
    path.write_bytes(w.bytes())
    run = quillmere("info", path)
    assert run.returncode == 0, run.stderr
    text = run.stdout
    assert "format:" in text and "PX4 ULog" in text
    assert "dropouts:" in text and "2, 0.240 s lost in all" in text
    assert "messages:" in text and "1 WARNING" in text
    assert "0.450 s Baro" in text and "\x1b" not in text  # text from the log is escaped
    assert "board:" in text and "PX4_FMU_V6" in text


def test_check_and_modes_read_a_written_px4_flight(tmp_path):
    from px4flight import FAULT_START, px4_flight

    path = tmp_path / "f.ulg"
    path.write_bytes(px4_flight("rc_lost"))
    run = quillmere("check", path, "--json")
    assert run.returncode == 0, run.stderr
    [out] = json.loads(run.stdout)
    assert out["format"] == "ulog" and out["verdict"] == "fail"
    failed = [f for f in out["findings"] if f["severity"] == "fail"]
    assert [f["id"] for f in failed] == ["rc.loss"] and failed[0]["times"][0][0] == FAULT_START
    run = quillmere("modes", path, "--json")
    assert run.returncode == 0, run.stderr
    [modes] = json.loads(run.stdout)
    assert [m["name"] for m in modes["modes"]] == ["Loiter (Hold)", "Mission", "Loiter (Hold)"]


def test_plot_draws_bracketed_fields_per_instance_with_their_units(tmp_path):
    w = ULogWriter()
    w.format("esc_report:int32_t esc_rpm;float esc_voltage")
    w.format("esc_status:uint64_t timestamp;esc_report[2] esc;float voltage_v")
    w.format("actuator_outputs:uint64_t timestamp;float[2] output")
    w.subscribe(0, "esc_status")
    w.subscribe(1, "actuator_outputs", 0)
    w.subscribe(2, "actuator_outputs", 1)
    for i in range(20):
        t = 100_000 * (i + 1)
        w.data(0, w.pack("esc_status", t, 1000 + i, 12.0, 1100 + i, 12.1, 16.0 - 0.01 * i))
        w.data(1, w.pack("actuator_outputs", t, 1500.0 + i, 1400.0))
        w.data(2, w.pack("actuator_outputs", t + 50, 0.0, 0.0))
    path = tmp_path / "p.ulg"
    path.write_bytes(w.bytes())
    out = tmp_path / "p.svg"
    run = quillmere("plot", path, "actuator_outputs.output[0]", "esc_status.esc[1].esc_rpm",
                    "esc_status.voltage_v", "-o", out)
    assert run.returncode == 0, run.stderr
    svg = out.read_text()
    assert len(re.findall(r'<g id="axes_\d+"', svg)) == 2
    for label in ("output[0] (raw) [instance 0]", "output[0] (raw) [instance 1]",
                  "esc[1].esc_rpm (raw)", "voltage_v (V)"):
        assert label in svg, label
    # One line per instance: instance 1's zeros are not joined to instance 0's.
    assert len(re.findall(r'<g id="line2d_\d+"', svg)) >= 4


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_params_changed_are_those_off_the_firmware_defaults_pyulog_reads(path):
    pyulog = pytest.importorskip("pyulog")
    reference = pyulog.ULog(str(path))
    defaults = reference.get_default_parameters(0)
    run = quillmere("params", "--changed", path)
    if not defaults:
        assert run.returncode == 1 and "holds no parameter defaults" in run.stderr
        return
    assert run.returncode == 0, run.stderr
    final = dict(reference.initial_parameters)
    for _, name, value in reference.changed_parameters:
        final[name] = value
    expected = sorted(n for n, d in defaults.items() if n in final
                      and np.float32(final[n]) != np.float32(d))
    lines = run.stdout.splitlines()
    assert [line.split(" ")[0] for line in lines] == expected
    for line in lines:
        name, value, _, _, default = line.split(" ")
        assert np.float32(value) == np.float32(final[name])
        assert np.float32(default) == np.float32(defaults[name])


def _fixes(reference):
    """(lat, lon, alt, utc) of pyulog's 3D fixes of vehicle_gps_position instance 0."""
    gps = next(d.data for d in reference.data_list if d.name == "vehicle_gps_position" and d.multi_id == 0)
    if "latitude_deg" in gps:
        lat, lon, alt = gps["latitude_deg"], gps["longitude_deg"], gps["altitude_msl_m"]
    else:
        lat, lon, alt = gps["lat"] / 1e7, gps["lon"] / 1e7, gps["alt"] / 1e3
    keep = gps["fix_type"] >= 3
    return lat[keep], lon[keep], alt[keep], gps["time_utc_usec"][keep]


@pytest.mark.parametrize("path", [p for p in real_log_params(".ulg")
                                  if p.values[0] is None or "motor_failure" in p.values[0].name
                                  or "px4_events" in p.values[0].name])
def test_export_gpx_and_mcap_of_a_ulog_flight_follow_its_fixes(path, tmp_path):
    pyulog = pytest.importorskip("pyulog")
    reference = pyulog.ULog(str(path))
    lat, lon, alt, utc = _fixes(reference)
    run = quillmere("export", path, "--to", tmp_path / "gpx", "--output", "gpx")
    assert run.returncode == 0, run.stderr
    [gpx] = (tmp_path / "gpx").glob("*.gpx")
    points = re.findall(r'<trkpt lat="([-0-9.]+)" lon="([-0-9.]+)"><ele>([-0-9.]+)</ele>'
                        r'(?:<time>([^<]+)</time>)?', gpx.read_text())
    assert len(points) == lat.size
    assert np.allclose([float(p[0]) for p in points], lat, atol=1e-7)
    assert np.allclose([float(p[1]) for p in points], lon, atol=1e-7)
    assert np.allclose([float(p[2]) for p in points], alt, atol=1e-3)
    import datetime
    first = datetime.datetime.fromisoformat(points[0][3].replace("Z", "+00:00")).timestamp()
    assert first == pytest.approx(utc[0] / 1e6, abs=1e-3)  # the receiver's own UTC
    pytest.importorskip("foxglove")
    mcap_reader = pytest.importorskip("mcap.reader")
    run = quillmere("export", path, "--to", tmp_path / "mcap", "--output", "mcap")
    assert run.returncode == 0, run.stderr
    [mcap] = (tmp_path / "mcap").glob("*.mcap")
    with open(mcap, "rb") as f:
        summary = mcap_reader.make_reader(f).get_summary()
    counts = {c.topic: summary.statistics.channel_message_counts[i] for i, c in summary.channels.items()}
    attitude = next(d.data for d in reference.data_list if d.name == "vehicle_attitude" and d.multi_id == 0)
    assert counts["/foxglove/location"] == lat.size
    assert counts["/foxglove/attitude"] == attitude["timestamp"].size


def test_export_parquet_of_a_written_log_keeps_each_instance(written, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    path, rows, _ = written
    run = quillmere("export", path, "--to", tmp_path / "out", "--output", "parquet")
    assert run.returncode == 0, run.stderr
    files = sorted((tmp_path / "out").rglob("*.parquet"))
    tables = {f.parent.parent.name.split("=", 1)[1]: pq.read_table(f) for f in files
              if f.parent.parent.name.startswith("packet=")}
    sensor = tables["sensor"].to_pydict()
    for instance in (0, 1):
        got = [t for t, m in zip(sensor["timestamp"], sensor["_multi_id"]) if m == instance]
        assert got == [r["timestamp"] for r in rows[("sensor", instance)]]


def test_cut_of_a_flight_mode_is_a_log_pyulog_reads(tmp_path):
    pyulog = pytest.importorskip("pyulog")
    from px4flight import LANDED, TAKEOFF, px4_flight

    path = tmp_path / "f.ulg"
    path.write_bytes(px4_flight())
    out = tmp_path / "mission.ulg"
    run = quillmere("cut", path, "-o", out, "--mode", "Mission")
    assert run.returncode == 0, run.stderr
    cut = pyulog.ULog(str(out))
    status = next(d.data for d in cut.data_list if d.name == "vehicle_status")
    assert status["timestamp"][0] == TAKEOFF * 1e6 and status["timestamp"][-1] < LANDED * 1e6
    assert set(status["nav_state"].tolist()) == {3}
