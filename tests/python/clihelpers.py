"""What the tests of the quillmere command share: running it, and its sample logs."""
import random
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SAMPLE_BIN = EXAMPLES / "sample.bin"
SAMPLE_TLOG = EXAMPLES / "sample.tlog"


def quillmere(*args, **kwargs):
    """Runs the command as a separate process; returns the finished process."""
    return subprocess.run([sys.executable, "-m", "quillmere_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=600, **kwargs)


def damaged(data, seed):
    """The log with junk let in at a few places and its tail cut off."""
    rng = random.Random(seed)
    out = bytearray(data[: len(data) * 4 // 5])
    for _ in range(4):
        at = rng.randrange(len(out))
        out[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    return bytes(out)


def log_format(path):
    """The format a test log's name says it has."""
    return {".bin": "dataflash", ".tlog": "tlog", ".mavlink": "mavlink"}[path.suffix.lower()]
