"""Byte sources: thing_to_iterable and the readFile functions it makes."""
import builtins
import pathlib

import pytest

from Quillmere import thing_to_iterable

DOC = ("\n    Converts certain python objects into\n    generators returning bytes.\n"
       "    Currently accepts strings contining filenames and\n"
       "    things that are already generator functions, not touching them.\n\n"
       "    Both readers use this internally, but it can be useful to have access to \n"
       "    on its own.\n\n    :param thing: A python object to attemt to convert\n    ")


def test_docstring():
    assert thing_to_iterable.__doc__ == DOC


class CallMe:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return [b"x"]


def _gen():
    yield b"x"


CALLABLES = [
    ("generator-function", _gen),
    ("lambda", lambda: [b"x"]),
    ("class", bytes),
    ("bound-method", [b"x"].copy),
    ("object-with-call", CallMe()),
]


@pytest.mark.parametrize("thing", [c[1] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_callables_pass_through_untouched(thing):
    assert thing_to_iterable(thing) is thing
    if isinstance(thing, CallMe):
        assert thing.calls == 0


class Text(str):
    pass


NOT_SOURCES = [
    ("bytes-name", b"file.bin"),
    ("path", pathlib.Path("file.bin")),
    ("str-subclass", Text("file.bin")),
    ("generator-object", _gen()),
    ("iterator", iter([b"x"])),
    ("list-of-chunks", [b"x"]),
    ("int", 3),
    ("none", None),
]


@pytest.mark.parametrize("thing", [c[1] for c in NOT_SOURCES], ids=[c[0] for c in NOT_SOURCES])
def test_other_things_give_none(thing):
    assert thing_to_iterable(thing) is None


@pytest.mark.parametrize("call,message", [
    (lambda: thing_to_iterable(), "thing_to_iterable() takes exactly 1 positional argument (0 given)"),
    (lambda: thing_to_iterable(1, 2), "thing_to_iterable() takes exactly 1 positional argument (2 given)"),
    (lambda: thing_to_iterable(1, thing=2), "thing_to_iterable() got multiple values for keyword argument 'thing'"),
    (lambda: thing_to_iterable(other=2), "thing_to_iterable() got an unexpected keyword argument 'other'"),
], ids=["none", "two", "twice", "stray-keyword"])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keyword_argument_accepted():
    assert thing_to_iterable(thing=_gen) is _gen


def test_missing_file_fails_only_when_advanced(tmp_path):
    read = thing_to_iterable(str(tmp_path / "absent.bin"))
    gen = read()
    with pytest.raises(FileNotFoundError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_directory_fails_when_advanced(tmp_path):
    with pytest.raises(IsADirectoryError):
        next(thing_to_iterable(str(tmp_path))())


def test_read_file_names(tmp_path):
    read = thing_to_iterable(str(tmp_path / "x"))
    assert read.__name__ == "readFile"
    assert read.__qualname__ == "thing_to_iterable.<locals>.readFile"
    assert read.__module__ == "Quillmere"
    assert read.__doc__ is None
    gen = read()
    assert (gen.__name__, gen.__qualname__) == ("readFile", "thing_to_iterable.<locals>.readFile")


@pytest.mark.parametrize("call,message", [
    (lambda f: f(1), "readFile() takes no arguments (1 given)"),
    (lambda f: f(1, 2), "readFile() takes no arguments (2 given)"),
    (lambda f: f(x=1), "readFile() takes no keyword arguments"),
], ids=["one", "two", "keyword"])
def test_read_file_takes_no_arguments(tmp_path, call, message):
    with pytest.raises(TypeError) as err:
        call(thing_to_iterable(str(tmp_path / "x")))
    assert str(err.value) == message


@pytest.mark.parametrize("size,chunks", [
    (0, []), (1, [1]), (511, [511]), (512, [512]), (513, [512, 1]),
    (1000, [512, 488]), (1024, [512, 512]), (5000, [512] * 9 + [392]),
], ids=lambda v: str(v) if isinstance(v, int) else None)
def test_chunking(tmp_path, rng, size, chunks):
    content = bytes(rng.randrange(256) for _ in range(size))
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    got = list(thing_to_iterable(str(path))())
    assert [len(c) for c in got] == chunks
    assert all(type(c) is bytes for c in got)
    assert b"".join(got) == content


def test_two_generators_each_read_from_start(tmp_path):
    content = bytes(range(256)) * 6
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    read = thing_to_iterable(str(path))
    a, b = read(), read()
    got_a, got_b = [], []
    for _ in range(3):
        got_a.append(next(a))
        got_b.append(next(b))
    assert b"".join(got_a) == b"".join(got_b) == content


class Spy:
    """Records the files opened through the built-in open."""

    def __init__(self, monkeypatch):
        self.opened = []
        real_open = builtins.open

        def spy_open(*args, **kwargs):
            f = real_open(*args, **kwargs)
            self.opened.append((args, kwargs, f))
            return f

        monkeypatch.setattr(builtins, "open", spy_open)


@pytest.fixture
def spy(monkeypatch):
    return Spy(monkeypatch)


@pytest.fixture
def two_chunk_file(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"a" * 700)
    return str(path)


def test_file_opened_on_first_advance_with_mode_rb(spy, two_chunk_file):
    gen = thing_to_iterable(two_chunk_file)()
    assert spy.opened == []
    next(gen)
    ((args, kwargs, f),) = spy.opened
    assert args == (two_chunk_file, "rb") and kwargs == {}
    assert not f.closed
    list(gen)
    assert f.closed


@pytest.mark.parametrize("finish", [
    lambda g: g.close(),
    lambda g: pytest.raises(KeyError, g.throw, KeyError("boom")),
], ids=["close", "throw"])
def test_file_closed_on_every_way_out(spy, two_chunk_file, finish):
    gen = thing_to_iterable(two_chunk_file)()
    next(gen)
    f = spy.opened[0][2]
    finish(gen)
    assert f.closed
    with pytest.raises(StopIteration):
        next(gen)


def test_file_closed_when_generator_destroyed(spy, two_chunk_file):
    gen = thing_to_iterable(two_chunk_file)()
    next(gen)
    f = spy.opened[0][2]
    del gen
    assert f.closed


def test_read_error_closes_file(monkeypatch, two_chunk_file):
    real_open = builtins.open
    files = []

    class Failing:
        def __init__(self, f):
            self.f = f
            self.reads = 0

        def __enter__(self):
            self.f.__enter__()
            return self

        def __exit__(self, *exc):
            return self.f.__exit__(*exc)

        def read(self, n):
            self.reads += 1
            if self.reads == 2:
                raise OSError("disk gone")
            return self.f.read(n)

    def fake_open(*args):
        files.append(Failing(real_open(*args)))
        return files[-1]

    monkeypatch.setattr(builtins, "open", fake_open)
    gen = thing_to_iterable(two_chunk_file)()
    assert len(next(gen)) == 512
    with pytest.raises(OSError, match="disk gone"):
        next(gen)
    assert files[0].f.closed


def test_context_manager_use(monkeypatch):
    calls = []

    class Handle:
        def __init__(self):
            self.data = [b"xy", b"z", b""]

        def __enter__(self):
            calls.append("enter")
            return self

        def __exit__(self, *exc):
            calls.append(("exit", exc))

        def read(self, n):
            calls.append(("read", n))
            return self.data.pop(0)

    monkeypatch.setattr(builtins, "open", lambda *a: Handle())
    assert list(thing_to_iterable("whatever")()) == [b"xy", b"z"]
    assert calls == ["enter", ("read", 512), ("read", 512), ("read", 512),
                     ("exit", (None, None, None))]


def test_stop_iteration_inside_becomes_runtime_error(monkeypatch):
    class Handle:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            pass

        def read(self, n):
            raise StopIteration

    monkeypatch.setattr(builtins, "open", lambda *a: Handle())
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$"):
        next(thing_to_iterable("whatever")())
