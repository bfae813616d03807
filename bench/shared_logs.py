"""The shared real logs the Python benchmarks read, and large logs made of them."""
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parents[2] / "shared" / "data"


def largest(*suffixes):
    """The largest shared log with one of these suffixes, or None."""
    logs = [p for p in DATA_DIR.iterdir() if p.suffix.lower() in suffixes] if DATA_DIR.is_dir() else []
    return max(logs, key=lambda p: p.stat().st_size) if logs else None


def repeated(path, size, folder):
    """A log of at least `size` bytes in `folder`: the log at `path` written again and again."""
    one = path.read_bytes()
    out = Path(folder) / ("big" + path.suffix.lower())
    with open(out, "wb") as f:
        written = 0
        while written < size:
            f.write(one)
            written += len(one)
    return out
