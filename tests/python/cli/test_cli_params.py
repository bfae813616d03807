"""quillmere params --changed and quillmere params A B, run as a separate
process, on written logs and parameter files and on the shared logs."""

import pytest

from clihelpers import SAMPLE_BIN, quillmere
from conftest import DataFlashWriter, real_logs

NAN = float("nan")


def parameter_log(path, rows, with_default=True):
    """A DataFlash log of PARM rows (name, value, default)."""
    if with_default:
        w = DataFlashWriter().fmt(0x81, "PARM", "QNff", "TimeUS,Name,Value,Default")
    else:
        w = DataFlashWriter().fmt(0x81, "PARM", "QNf", "TimeUS,Name,Value")
    for t, (name, value, default) in enumerate(rows):
        w.packet(0x81, 1000 * t, name, value, *([default] if with_default else []))
    path.write_bytes(w.data())
    return path


ROWS = [("ATC_RAT_PIT_P", 0.2, 0.135), ("ATC_RAT_RLL_P", 0.135, 0.135),
        ("FRAME_CLASS", 1.0, 0.0), ("SCR_USER1", 3.0, NAN)]


def test_changed_lists_values_off_their_default_with_the_default(tmp_path):
    log = parameter_log(tmp_path / "new.bin", ROWS)
    proc = quillmere("params", "--changed", log)
    assert (proc.returncode, proc.stdout) == (
        0, "ATC_RAT_PIT_P 0.2 # default 0.135\nFRAME_CLASS 1 # default 0\n")
    assert proc.stderr == ("quillmere params: 1 of 4 parameters have no default in the log "
                           "and are not compared\n")
    # Without --changed: the whole file, as before.
    assert quillmere("params", log).stdout == \
        "ATC_RAT_PIT_P 0.2\nATC_RAT_RLL_P 0.135\nFRAME_CLASS 1\nSCR_USER1 3\n"


def test_changed_says_when_the_log_holds_no_defaults(tmp_path):
    logs = [parameter_log(tmp_path / "old.bin", ROWS, with_default=False)]
    logs += real_logs(".bin", ".tlog")[:3]
    for log in logs:
        proc = quillmere("params", "--changed", log)
        assert (proc.returncode, proc.stdout) == (1, ""), log
        assert proc.stderr == (f"quillmere params: {log}: the log holds no parameter defaults "
                               f"(its parameter packets have no Default field): cannot tell "
                               f"which values changed\n"), log


@pytest.mark.parametrize("a_rows,b_text,expected", [
    (ROWS, "ATC_RAT_PIT_P 0.2\nATC_RAT_RLL_P 0.135\nFRAME_CLASS 1\nSCR_USER1 3\n",
     "# only in {a}: 0\n# only in {b}: 0\n# different ({a} -> {b}): 0\n"),
    (ROWS, "# tuned\nATC_RAT_PIT_P,0.25\nFRAME_CLASS,1\nNEW_ONE,7\n",
     "# only in {a}: 2\nATC_RAT_RLL_P 0.135\nSCR_USER1 3\n"
     "# only in {b}: 1\nNEW_ONE 7\n"
     "# different ({a} -> {b}): 1\nATC_RAT_PIT_P 0.2 -> 0.25\n"),
], ids=["same", "mission-planner-file"])
def test_log_against_a_parameter_file(tmp_path, a_rows, b_text, expected):
    a = parameter_log(tmp_path / "a.bin", a_rows)
    b = tmp_path / "b.param"
    b.write_text(b_text)
    proc = quillmere("params", a, b)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == expected.format(a=a, b=b)


def test_two_logs_and_a_log_against_its_own_parameter_file(tmp_path):
    a = parameter_log(tmp_path / "a.bin", ROWS)
    b = parameter_log(tmp_path / "b.bin", [("FRAME_CLASS", 2.0, 0.0)], with_default=False)
    proc = quillmere("params", a, b)
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[-2:] == [f"# different ({a} -> {b}): 1",
                                             "FRAME_CLASS 1 -> 2"]
    # What params writes reads back as the same parameters.
    for log in [SAMPLE_BIN] + real_logs(".bin", ".tlog")[:2]:
        written = tmp_path / f"{log.name}.param"
        written.write_text(quillmere("params", log).stdout)
        proc = quillmere("params", log, written)
        assert (proc.returncode, proc.stderr) == (0, ""), log
        assert proc.stdout.endswith("): 0\n") and proc.stdout.count(": 0\n") == 3, proc.stdout


def test_bad_second_files_and_usage(tmp_path):
    log = parameter_log(tmp_path / "a.bin", ROWS)
    bad = tmp_path / "bad.param"
    bad.write_text("A 1\nthis is not\n")
    cases = [
        (["params", log, bad], 1, f"quillmere params: {bad}, line 2: not NAME VALUE nor "
                                  "NAME,VALUE\n"),
        (["params", log, tmp_path / "none.param"], 1,
         f"quillmere params: {tmp_path / 'none.param'}: no such file\n"),
        (["params", "--changed", log, log], 2,
         "quillmere params: --changed reads one LOG; with two files the differences are "
         "printed\n"),
    ]
    for args, status, message in cases:
        proc = quillmere(*args)
        assert (proc.returncode, proc.stdout, proc.stderr) == (status, "", message), args
