"""Methods reached through their class refuse any object that is not an
instance of that class (or of a subclass), with CPython's own words.

The methods are found in the classes themselves, so one added later is
covered without touching this file. Each case runs in a child interpreter: a
method that read native state through the wrong object would crash it, and
that must fail the case rather than end the test run.
"""
import json
import subprocess
import sys
import types

import pytest

import Quillmere

# Every class the module defines, but the named tuples and warnings, which are
# plain Python classes: a class added later is covered as well.
CLASSES = tuple(cls for cls in vars(Quillmere).values()
                if isinstance(cls, type) and cls.__module__ == "Quillmere"
                and not issubclass(cls, (tuple, Warning)))
# Made only by the functions that return them.
MADE_BY = {"Table": "Quillmere.read_tables(%r)['heartbeat']",
           "TableBatches": "Quillmere.iter_tables(%r)",
           "PacketStream": "Quillmere.packets(%r)"}

# Valid arguments after self, so that self is the only thing wrong.
ARGS = {"parseByte": "(1,)", "parseBuffer": "(b'\\xa3\\x95',)", "__setstate__": "({},)",
        "column": "(0,)", "column_numpy": "(0,)"}

WRONG = ["None", "1", "{}", "Quillmere.packet()", "Quillmere.data_flash_reader(None)",
         "Quillmere.mavlink_reader(None)",
         "Quillmere.iter_tables(bytes.fromhex('fd090000000101000000000000000203510403e71e'))",
         "Quillmere.packets(bytes.fromhex('fd090000000101000000000000000203510403e71e'))"]

# Descriptors that hand their instance to code of ours: methods, slot wrappers
# and properties. __new__ takes a class, not an instance, and is CPython's.
DESCRIPTOR_TYPES = (types.WrapperDescriptorType, types.GetSetDescriptorType,
                    types.MemberDescriptorType)


def exposed():
    return [pytest.param(cls, name, id=f"{cls.__name__}.{name}")
            for cls in CLASSES for name, attr in vars(cls).items()
            if name != "__new__" and (callable(attr) or isinstance(attr, DESCRIPTOR_TYPES))]


def is_property(attr):
    return hasattr(attr, "__get__") and not callable(attr)


# A one-frame MAVLink stream, as Python source for the child interpreter.
ONE_FRAME = bytes.fromhex("fd090000000101000000000000000203510403e71e")


def make(cls):
    if cls.__name__ in MADE_BY:
        return MADE_BY[cls.__name__] % ONE_FRAME
    return "Quillmere.%s(%s)" % (cls.__name__, "" if cls is Quillmere.packet else "None")


# Prints one JSON line per object: the text of the TypeError, or null.
RUNNER = """
import json, sys, Quillmere
cls = getattr(Quillmere, sys.argv[1])
attr = vars(cls)[sys.argv[2]]
args = eval(sys.argv[3])
for source in sys.argv[4:]:
    obj = eval(source)
    try:
        if hasattr(attr, "__get__") and not callable(attr):
            attr.__get__(obj, cls)
        else:
            attr(obj, *args)
        outcome = None
    except TypeError as e:
        outcome = str(e)
    print(json.dumps([source, outcome]), flush=True)
"""


def run_cases(cls, name, sources):
    proc = subprocess.run([sys.executable, "-c", RUNNER, cls.__name__, name,
                           ARGS.get(name, "()")] + sources,
                          capture_output=True, text=True, timeout=120)
    done = dict(json.loads(line) for line in proc.stdout.splitlines())
    assert proc.returncode == 0, (
        f"child ended with {proc.returncode} after {list(done)}; the next case was "
        f"{sources[len(done):len(done) + 1]}\n{proc.stderr}")
    return done


def cpython_wording(probe, name, owner):
    """CPython's refusal for a descriptor of probe's kind, learnt from probe."""
    with pytest.raises(TypeError) as err:
        probe(0)
    text = str(err.value)
    assert probe.__name__ in text and "'int'" in text
    return lambda other: (text.replace(f"'{probe.__name__}'", f"'{name}'")
                          .replace(f"'{probe.__objclass__.__name__}'", f"'{owner}'")
                          .replace("'int'", f"'{other}'"))


@pytest.mark.parametrize("cls,name", exposed())
def test_wrong_self_refused_like_cpython(cls, name):
    attr = vars(cls)[name]
    probe = dict.__len__ if isinstance(attr, types.WrapperDescriptorType) else dict.keys
    expected = cpython_wording(probe, name, f"Quillmere.{cls.__name__}")
    # A property's __get__ takes None for "reached through the class".
    wrong = [s for s in WRONG if not isinstance(eval(s), cls)
             and not (s == "None" and is_property(attr))]
    outcomes = run_cases(cls, name, wrong)
    for source in wrong:
        other = type(eval(source))
        other_name = other.__name__ if other.__module__ == "builtins" else \
            f"{other.__module__}.{other.__name__}"
        assert outcomes[source] == expected(other_name), source


@pytest.mark.parametrize("cls,name", [p for p in exposed()
                                      if p.values[0].__name__ not in MADE_BY])
def test_subclass_instance_accepted(cls, name):
    # The same outcome as for an instance of the class itself.
    sub = make(cls).replace(f"Quillmere.{cls.__name__}",
                            f"type('Sub', (Quillmere.{cls.__name__},), {{}})")
    outcomes = run_cases(cls, name, [make(cls), sub])
    assert not (outcomes[make(cls)] or "").startswith("descriptor")
    assert outcomes[sub] == outcomes[make(cls)]


def test_every_class_of_the_module_is_covered():
    assert {c.__name__ for c in CLASSES} >= {
        "packet", "data_flash_reader", "mavlink_reader", "Table", "TableBatches", "PacketStream"}


def test_tables_are_made_only_by_decoding():
    with pytest.raises(TypeError, match="made by read_tables and iter_tables"):
        Quillmere.Table()
    with pytest.raises(TypeError, match="made by read_tables and iter_tables"):
        type("Sub", (Quillmere.Table,), {})()
    table = eval(make(Quillmere.Table))
    assert table.num_rows == 1 and table.column_names[:2] == ["_sysid", "_compid"]
