"""What the tests of the quillmere command share: running it, its sample
logs, and a headless browser for the pages it writes and serves."""
import os
import random
import shutil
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


def log_cases(damaged_case):
    """(log, dialect) parameters: the samples, each sample damaged (as
    damaged_case(sample) names it), and every shared log (MAVLink ones with
    ardupilotmega too); one skipped case when the shared logs are absent."""
    import pytest
    from conftest import DATA_DIR, real_logs

    cases = [pytest.param(p, "common", id=p.name) for p in (SAMPLE_BIN, SAMPLE_TLOG)]
    cases += [pytest.param(damaged_case(p), "common", id=f"damaged_{p.name}")
              for p in (SAMPLE_BIN, SAMPLE_TLOG)]
    logs = real_logs(".bin", ".tlog", ".mavlink")
    if not logs:
        cases.append(pytest.param(None, None, id="shared-logs", marks=pytest.mark.skip(
            reason=f"no shared logs in {DATA_DIR}")))
    for p in logs:
        cases.append(pytest.param(p, "common", id=p.name))
        if log_format(p) != "dataflash":
            cases.append(pytest.param(p, "ardupilotmega", id=f"{p.name}-ardupilotmega"))
    return cases


def drawn(monkeypatch, tmp_path, log_bytes, *args, name="log.bin"):
    """Runs plot in this process on a log (its bytes, written to ``name``);
    returns, per panel, its x label, y label and the (x, y) data of each line."""
    import matplotlib.figure

    from quillmere_cli.cli import main

    log = tmp_path / name
    log.write_bytes(log_bytes)
    panels = []
    save = matplotlib.figure.Figure.savefig

    def keep(fig, *save_args, **kwargs):
        for ax in fig.axes:
            panels.append((ax.get_xlabel(), ax.get_ylabel(),
                           [(list(line.get_xdata()), list(line.get_ydata()))
                            for line in ax.get_lines()]))
        return save(fig, *save_args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", keep)
    assert main(["plot", str(log), *map(str, args), "-o", str(tmp_path / "out.png")]) == 0
    return panels


CHROMIUM = os.environ.get("QUILLMERE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("QUILLMERE_CHROMEDRIVER", "/usr/bin/chromedriver")


def headless_browser(*, local_server=False, script_timeout=120, page_timeout=300):
    """Debian's chromium, headless, through its chromedriver (the test is
    skipped without them or selenium). Nothing from outside: every host name
    fails to resolve, but this machine's when a test serves it a page."""
    import pytest

    for path, what in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromedriver")):
        if not (os.path.exists(path) or shutil.which(path)):
            pytest.skip(f"no {what} at {path} (apt-get install chromium chromium-driver)")
    webdriver = pytest.importorskip("selenium.webdriver",
                                    reason="selenium is not installed (requirements-test.txt)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    rules = "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" if local_server else "MAP * ~NOTFOUND"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", f"--host-resolver-rules={rules}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(script_timeout)
    driver.set_page_load_timeout(page_timeout)
    return driver
