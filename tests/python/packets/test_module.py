"""The module itself and the packet class."""
import copy
import ctypes
import importlib
import importlib.metadata
import pickle
import re
import subprocess
import sys
import textwrap
import types

import pytest

import Quillmere
from conftest import DataFlashWriter

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"

PACKET_DOC = "\n".join([
    "",
    "    A class representing a packet. ",
    "    Basically a dict, but with three additional properties:",
    "",
    "     - `.name` name of the packet",
    "     - `.packet_type` ID representing the type of packet within the ",
    "       context of the packet's source protocol",
    "     - `.protocol` The source protocol of the packet as a string",
    "",
    "    These packets are not meant to be created by users at this time.",
    "    ",
])


# The module's first four names, which keep their places.
ORIGINAL_NAMES = ["packet", "mavlink_reader", "data_flash_reader", "thing_to_iterable"]
# Public names added after them, in the order the module defines them.
# `_tables_cut_at` is the tests' hook into ranged decoding.
ADDED_NAMES = ["Field", "_tables_cut_at", "physical_unit", "type_key", "Table", "read_tables", "iter_tables", "TableBatches", "LogStats",
               "LinkStats", "log_stats", "detect_format", "PacketStream", "packets",
               "UndecodedFramesWarning", "packet_time", "time_breaks", "dialects", "cut", "CutStats", "release_memory",
               "kept_memory",
               "DEFAULT_THRESHOLDS", "Finding", "FlightCheck", "FlightSummary", "ModeSpan",
               "TimelineEvent", "mode_name", "flight_modes", "check", "Spectrogram", "Spectrum",
               "SpectrumPeak", "spectrum", "spectrogram"]


def test_namespace_holds_the_original_names_first_then_the_added_ones():
    public = [k for k in vars(Quillmere) if not k.startswith("__")]
    assert public == ORIGINAL_NAMES + ADDED_NAMES
    assert Quillmere.__doc__ and "reader" in Quillmere.__doc__


def test_version_is_the_installed_distribution_version():
    assert isinstance(Quillmere.__version__, str)
    assert re.fullmatch(r"\d+(\.\d+)+\S*", Quillmere.__version__)
    assert Quillmere.__version__ == importlib.metadata.version("Quillmere")


@pytest.mark.parametrize("cls,name", [
    (Quillmere.packet, "packet"),
    (Quillmere.data_flash_reader, "data_flash_reader"),
    (Quillmere.mavlink_reader, "mavlink_reader"),
], ids=["packet", "data_flash_reader", "mavlink_reader"])
def test_class_names(cls, name):
    assert cls.__module__ == "Quillmere"
    assert cls.__name__ == name
    assert repr(cls) == f"<class 'Quillmere.{name}'>"


def test_import_again_returns_same_module():
    first = Quillmere
    packet_cls = first.packet
    del sys.modules["Quillmere"]
    try:
        again = importlib.import_module("Quillmere")
        assert again is first
        assert again.packet is packet_cls
    finally:
        sys.modules["Quillmere"] = first


def test_second_interpreter_refused():
    code = textwrap.dedent("""
        import Quillmere, _testcapi
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    import Quillmere\\n"
            "except ImportError as e:\\n"
            "    print('ImportError:', e)\\n"
            "else:\\n"
            "    print('imported')\\n")
    """)
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("this interpreter has no _testcapi to start a second interpreter")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == ("ImportError: Interpreter change detected - this module can "
                           "only be loaded into one interpreter per process.")


def test_execute_step_with_another_module_object_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(Quillmere)
    assert definition
    # The same module object: already done, nothing happens.
    assert api.PyModule_ExecDef(Quillmere, definition) == 0
    with pytest.raises(RuntimeError) as err:
        api.PyModule_ExecDef(types.ModuleType("Quillmere"), definition)
    assert str(err.value) == ("Module 'Quillmere' has already been imported. "
                              "Re-initialisation is not supported.")


# ---------------------------------------------------------------- packet

def test_packet_docstring():
    assert Quillmere.packet.__doc__ == PACKET_DOC


@pytest.mark.parametrize("args,kwargs,items", [
    ((), {}, {}),
    (({"a": 1},), {}, {"a": 1}),
    (([("x", 2), ("y", 3)],), {"z": 4}, {"x": 2, "y": 3, "z": 4}),
    ((), {"k": None}, {"k": None}),
], ids=["empty", "mapping", "pairs-and-keywords", "keyword-only"])
def test_new_packet(args, kwargs, items):
    p = Quillmere.packet(*args, **kwargs)
    assert isinstance(p, dict)
    assert dict(p) == items
    assert (p.name, p.protocol, p.packet_type) == ("", "", 0)


@pytest.mark.parametrize("attr", ["name", "protocol", "packet_type"])
def test_properties_are_read_only(attr):
    p = Quillmere.packet()
    with pytest.raises(AttributeError):
        setattr(p, attr, 1)
    with pytest.raises(AttributeError):
        delattr(p, attr)
    assert getattr(Quillmere.packet, attr).__doc__ is None


@pytest.mark.parametrize("action", [
    lambda p: pickle.dumps(p),
    lambda p: pickle.dumps(p, protocol=0),
    lambda p: copy.copy(p),
    lambda p: copy.deepcopy(p),
    lambda p: p.__reduce__(),
    lambda p: p.__setstate__({}),
], ids=["pickle", "pickle-0", "copy", "deepcopy", "reduce", "setstate"])
def test_packet_pickling_refused(action):
    with pytest.raises(TypeError) as err:
        action(Quillmere.packet({"a": 1}))
    assert str(err.value) == NO_REDUCE


def test_packet_is_a_dict():
    p = Quillmere.packet({"a": 1, "b": [2]})
    p["c"] = 3
    del p["a"]
    assert list(p) == ["b", "c"]
    assert repr(p) == "{'b': [2], 'c': 3}"
    assert p == {"b": [2], "c": 3}
    assert type(p.copy()) is dict and p.copy() == p
    with pytest.raises(TypeError):
        hash(p)


def test_packet_subclass():
    class Sub(Quillmere.packet):
        extra = 5

    s = Sub({"q": 1})
    assert s == {"q": 1} and s.extra == 5 and s.name == "" and s.packet_type == 0


def _decode(data):
    r = Quillmere.data_flash_reader(lambda: [data])
    return list(r())


def test_packets_with_equal_items_but_different_names_compare_equal():
    w = DataFlashWriter().fmt(0x81, "AAA", "B", "v").fmt(0x82, "BBB", "B", "v")
    a, b = _decode(w.packet(0x81, 9).packet(0x82, 9).data())
    assert (a.name, b.name) == ("AAA", "BBB")
    assert a == b


def test_filled_packet_properties():
    w = DataFlashWriter().fmt(0x81, "ATT", "QB", "TimeUS,Mode")
    (p,) = _decode(w.packet(0x81, 5, 6).data())
    assert (p.name, p.packet_type, p.protocol) == ("ATT", 0x81, "data_flash")
    assert dict(p) == {"TimeUS": 5, "Mode": 6}
    with pytest.raises(TypeError) as err:
        pickle.dumps(p)
    assert str(err.value) == NO_REDUCE


def test_packets_of_one_type_share_their_key_objects():
    w = DataFlashWriter().fmt(0x81, "GPS", "QiB", "TimeUS,Lat,Status")
    w.fmt(0x82, "IMU", "QB", "TimeUS,Flags")
    a, b, c = _decode(w.packet(0x81, 1, 2, 3).packet(0x81, 4, 5, 6).packet(0x82, 7, 8).data())
    assert [id(k) for k in a] == [id(k) for k in b]
    assert id(a.name) == id(b.name)
    # The same member name in another type is the same object as well.
    assert id(next(iter(c))) == id(next(iter(a)))
    # And a later reader gets the very same objects.
    (d, _, _) = _decode(w.data())
    assert [id(k) for k in d] == [id(k) for k in a]


def test_redefined_type_gets_new_names():
    w = DataFlashWriter().fmt(0x81, "OLD", "BB", "a,b").packet(0x81, 1, 2)
    w.fmt(0x81, "NEW", "BB", "a,c").packet(0x81, 3, 4)
    w.fmt(0x81, "NEW", "B", "a").packet(0x81, 5)
    assert [(p.name, dict(p)) for p in _decode(w.data())] == [
        ("OLD", {"a": 1, "b": 2}), ("NEW", {"a": 3, "c": 4}), ("NEW", {"a": 5})]


def test_type_redefined_elsewhere_while_a_packet_is_filled():
    # A collection run by an allocation inside the filling (older interpreters
    # collect there) calls back into Python, which decodes another layout of
    # the same type number with a second reader. The packet being filled keeps
    # its own record's names; the step at which this happens is moved along.
    import gc

    first = DataFlashWriter().fmt(0x81, "AAA", "aaa", "first,second,third")
    first.packet(0x81, *[list(range(32))] * 3)
    other = DataFlashWriter().fmt(0x81, "BBB", "aB", "x,y").packet(0x81, list(range(32)), 1)
    expected = ("AAA", ["first", "second", "third"])
    for step in range(1, 6):
        reader = Quillmere.data_flash_reader(None)
        reader.parseBuffer(first.data())
        second = Quillmere.data_flash_reader(None)
        starts = []

        def callback(phase, info):
            if phase == "start":
                starts.append(1)
                if len(starts) == step:
                    second.parseBuffer(other.data())
                    second.get_packet()

        gc.collect()
        threshold = gc.get_threshold()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        try:
            p = reader.get_packet()
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(callback)
        assert (p.name, list(p)) == expected, step
        assert p["third"] == list(range(32))
