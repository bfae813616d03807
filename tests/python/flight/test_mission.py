"""The mission and fence a log holds: real logs' CMD and MISSION_ITEM_INT
rows read by pymavlink, and written logs of a reloaded mission, fences of
each kind, and damaged rows."""
import numpy as np
import pytest

from conftest import DATA_DIR
from logwriters import mavlink_frame, mavlink_message, mavlink_message_class, mavlink_payload, stamped_tlog
from missionlog import FIRST, SECOND, df_mission_log

from quillmere_flight.mission import read_mission


def read(source, fmt):
    return read_mission(source, fmt)


def pymavlink_items(messages, number, total=None):
    """The last message of each item number (within the last total), with
    its position where it has one: as a pilot reads the mission in MAVExplorer."""
    last = {}
    for m in messages:
        last[number(m)] = m
    if total is not None and messages:
        last = {n: m for n, m in last.items() if n < total(messages[-1])}
    return [last[n] for n in sorted(last)]


@pytest.mark.skipif(not (DATA_DIR / "bruno_2021-12-08_15-42-00.bin").exists(), reason="no bruno log")
def test_a_real_logs_cmd_rows_are_its_mission():
    from pymavlink import DFReader

    reader = DFReader.DFReader_binary(str(DATA_DIR / "bruno_2021-12-08_15-42-00.bin"))
    rows = []
    while (m := reader.recv_match(type="CMD")) is not None:
        rows.append(m)
    expected = pymavlink_items(rows, lambda m: m.CNum, lambda m: m.CTot)
    found = read(DATA_DIR / "bruno_2021-12-08_15-42-00.bin", "dataflash")
    assert [i.seq for i in found.items] == [m.CNum for m in expected]
    assert [i.command for i in found.items] == [m.CId for m in expected]
    with_position = [m for m in expected if (m.Lat, m.Lng) != (0, 0)]
    assert len(found.waypoints) == len(with_position) > 30
    np.testing.assert_allclose([(w.lat, w.lon) for w in found.waypoints],
                               [(m.Lat, m.Lng) for m in with_position], atol=1e-7)
    assert found.items[1].name == "TAKEOFF" and found.items[1].lat is None


@pytest.mark.skipif(not (DATA_DIR / "bruno_2021-12-08-14-59-44.tlog").exists(), reason="no bruno tlog")
def test_a_real_tlogs_mission_items_are_its_mission():
    from pymavlink import mavutil

    conn = mavutil.mavlink_connection(str(DATA_DIR / "bruno_2021-12-08-14-59-44.tlog"))
    rows = []
    while (m := conn.recv_match(type="MISSION_ITEM_INT")) is not None:
        if getattr(m, "mission_type", 0) == 0:
            rows.append(m)
    expected = pymavlink_items(rows, lambda m: m.seq)
    found = read(DATA_DIR / "bruno_2021-12-08-14-59-44.tlog", "tlog")
    assert [(i.seq, i.command) for i in found.items] == [(m.seq, m.command) for m in expected]
    with_position = [m for m in expected if (m.x, m.y) != (0, 0)]
    np.testing.assert_allclose([(w.lat, w.lon) for w in found.waypoints],
                               [(m.x / 1e7, m.y / 1e7) for m in with_position], atol=1e-9)


def test_a_reloaded_mission_is_the_last_one_loaded():
    found = read(df_mission_log([FIRST, SECOND]), "dataflash")
    assert [(i.command, i.name) for i in found.items] == [
        (16, "WAYPOINT"), (16, "WAYPOINT"), (20, "RETURN_TO_LAUNCH")]
    assert [(w.lat, w.lon, w.alt) for w in found.waypoints] == [
        (-35.0, 149.0, 0.0), (pytest.approx(-35.01), pytest.approx(149.01), 30.0)]
    once = read(df_mission_log([FIRST]), "dataflash")
    assert len(once.items) == 5 and [w.seq for w in once.waypoints] == [0, 2, 3, 4]


def test_a_dataflash_fence_of_every_kind():
    square = [(-35.0, 149.0), (-35.0, 149.01), (-35.01, 149.01), (-35.01, 149.0)]
    triangle = [(-35.004, 149.004), (-35.004, 149.006), (-35.006, 149.005)]
    rows = [(0, 95, -35.005, 149.005, 0, 0)]
    rows += [(1 + i, 98, lat, lon, 4, 0) for i, (lat, lon) in enumerate(square)]
    rows += [(5 + i, 97, lat, lon, 3, 0) for i, (lat, lon) in enumerate(triangle)]
    rows += [(8, 93, -35.002, 149.002, 0, 25.0), (9, 92, -35.005, 149.005, 0, 800.0),
             (10, 98, 0, 0, 4, 0)]  # a point at 0,0 is no position
    found = read(df_mission_log([FIRST], rows), "dataflash")
    assert [(p.inclusion, p.points) for p in found.polygons] == [
        (True, [pytest.approx(p) for p in square]), (False, [pytest.approx(p) for p in triangle])]
    assert [(c.inclusion, c.radius_m) for c in found.circles] == [(False, 25.0), (True, 800.0)]
    assert found.fence_return == pytest.approx((-35.005, 149.005))


def test_two_polygons_of_one_kind_are_told_apart_by_their_count():
    rows = [(i, 98, -35.0 - i * 1e-3, 149.0, 3, 0) for i in range(6)]
    found = read(df_mission_log([FIRST], rows), "dataflash")
    assert [len(p.points) for p in found.polygons] == [3, 3]


def tlog(frames):
    return stamped_tlog((1_000_000 + 1000 * i, f) for i, f in enumerate(frames))


def item(seq, command, lat, lon, alt=0.0, mission_type=0, param1=0.0):
    cls = mavlink_message_class("MISSION_ITEM_INT")
    payload = mavlink_payload("MISSION_ITEM_INT", seq=seq, command=command, x=round(lat * 1e7),
                              y=round(lon * 1e7), z=alt, frame=3, mission_type=mission_type,
                              param1=param1)
    return mavlink_frame(cls.id, payload, cls.crc_extra)


def test_a_tlogs_mission_and_fence_by_mission_type():
    frames = [item(0, 16, -35.0, 149.0), item(1, 16, -35.001, 149.0, 20.0),
              item(1, 16, -35.003, 149.0, 25.0),  # sent again, changed: the last counts
              item(2, 178, 0, 0)]
    frames += [item(i, 5001, lat, lon, mission_type=1, param1=3)
               for i, (lat, lon) in enumerate([(-35.0, 149.0), (-35.0, 149.01), (-35.01, 149.0)])]
    frames += [item(3, 5004, -35.004, 149.004, mission_type=1, param1=30.0),
               item(4, 5000, -35.002, 149.002, mission_type=1)]
    found = read(tlog(frames), "tlog")
    assert [(i.seq, i.name) for i in found.items] == [(0, "WAYPOINT"), (1, "WAYPOINT"),
                                                      (2, "DO_CHANGE_SPEED")]
    assert found.items[1].lat == pytest.approx(-35.003) and found.items[1].alt == 25.0
    assert [p.inclusion for p in found.polygons] == [True] and len(found.polygons[0].points) == 3
    assert found.circles == [pytest.approx((False, -35.004, 149.004, 30.0))]
    assert found.fence_return == pytest.approx((-35.002, 149.002))


def test_the_older_fence_points_are_one_inclusion_polygon():
    square = [(-35.0, 149.0), (-35.0, 149.01), (-35.01, 149.01)]
    points = [(-35.005, 149.005)] + square + [square[0]]
    frames = [mavlink_message("FENCE_POINT", idx=i, count=len(points), lat=lat, lng=lon)
              for i, (lat, lon) in enumerate(points)]
    found = read(tlog(frames), "tlog")
    assert len(found.polygons) == 1 and found.polygons[0].inclusion
    np.testing.assert_allclose(found.polygons[0].points, square, atol=1e-5)
    assert found.fence_return == pytest.approx((-35.005, 149.005), abs=1e-5)


def test_a_log_without_a_mission_has_none_and_nonsense_is_no_position():
    assert read(tlog([mavlink_message("HEARTBEAT")]), "tlog") == ([], [], [], None)
    bad = read(df_mission_log([[(16, 95.0, 200.0, 0.0), (16, -35.0, 149.0, float("nan"))]]),
               "dataflash")
    assert [(i.lat, i.lon, i.alt) for i in bad.items] == [(None, None, None),
                                                          (-35.0, 149.0, None)]


def test_nonsense_fence_circles_and_counts_are_left_out():
    rows = [(0, 93, -35.0, 149.0, 0, float("nan")), (1, 92, -35.0, 149.0, 0, -5.0),
            (2, 94, -35.0, 149.0, 0, float("inf")), (3, 98, -35.0, 149.0, 65535, 0),
            (4, 92, -35.0, 149.0, 0, 50.0)]
    found = read(df_mission_log([FIRST], rows), "dataflash")
    assert [(c.inclusion, c.radius_m) for c in found.circles] == [(True, 50.0)]
    assert [len(p.points) for p in found.polygons] == [1]
    frames = [item(0, 5003, -35.0, 149.0, mission_type=1, param1=float("nan")),
              item(1, 5001, -35.0, 149.0, mission_type=1, param1=float("nan")),
              item(2, 16, -35.0, 149.0, alt=float("inf"))]
    found = read(tlog(frames), "tlog")
    assert found.circles == [] and len(found.polygons) == 1
    assert [(i.seq, i.lat, i.alt) for i in found.items] == [(2, -35.0, None)]
