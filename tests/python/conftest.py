"""Fixtures shared by the Python tests.

Every log the tests decode is either written by the writers in logwriters.py,
byte by byte, or a real log: those of the shared folder of public logs beside
the repository when it is present (QUILLMERE_SHARED_DATA names another
folder), else the two small ones shipped in tests/data.
"""
import os
import random
from pathlib import Path

import pytest

from logwriters import *  # noqa: F401,F403  (the tests import writers from here)
from logwriters import DataFlashWriter

SHARED_DATA_DIR = Path(os.environ.get(
    "QUILLMERE_SHARED_DATA", Path(__file__).resolve().parents[2].parent / "shared" / "data"))
SHIPPED_DATA_DIR = Path(__file__).resolve().parents[1] / "data"
# The shared folder holds the originals of the shipped logs.
DATA_DIR = SHARED_DATA_DIR if SHARED_DATA_DIR.is_dir() else SHIPPED_DATA_DIR


def real_logs(*suffixes):
    """Real logs with one of the given suffixes (case-insensitive), sorted."""
    if not DATA_DIR.is_dir():
        return []
    wanted = tuple(s.lower() for s in suffixes)
    return sorted(p for p in DATA_DIR.iterdir() if p.suffix.lower() in wanted)


def real_log_params(*suffixes):
    """Parameters for a test over real logs; one skipped case when none exist."""
    logs = real_logs(*suffixes)
    if not logs:
        reason = f"no {'/'.join(suffixes)} logs in {DATA_DIR}"
        return [pytest.param(None, marks=pytest.mark.skip(reason=reason), id="absent")]
    return [pytest.param(p, id=p.name) for p in logs]


@pytest.fixture
def df_writer():
    return DataFlashWriter()


# ---------------------------------------------------------------- misc

@pytest.fixture
def rng():
    seed = int(os.environ.get("QUILLMERE_TEST_SEED", random.randrange(2**32)))
    print(f"random seed: {seed} (set QUILLMERE_TEST_SEED={seed} to repeat)")
    return random.Random(seed)


def chunked(data, sizes):
    """A byte source giving data in pieces of the given sizes (cycled)."""
    def source():
        pos, i = 0, 0
        while pos < len(data):
            n = sizes[i % len(sizes)]
            yield data[pos:pos + n]
            pos += n
            i += 1
    return source


def as_tuples(packets):
    return [(p.name, p.packet_type, p.protocol, dict(p)) for p in packets]
