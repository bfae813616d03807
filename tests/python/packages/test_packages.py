"""The installed Python packages and their layers: every library package is
in the installed distribution with the files it reads at run time, imports
alone in a fresh interpreter without the command's package, and no command
imports another command."""

import ast
import importlib.metadata
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

LIBRARIES = ("quillmere_flight", "quillmere_export", "quillmere_report")

# The modules of the library, each imported alone below.
LIBRARY_MODULES = (
    "quillmere_flight.survey", "quillmere_flight.log_file", "quillmere_flight.log_facts",
    "quillmere_flight.gps_fixes", "quillmere_flight.errors", "quillmere_flight.text",
    "quillmere_flight.check_data",
    "quillmere_export.convert", "quillmere_export.runners", "quillmere_export.outputs",
    "quillmere_export.dataset", "quillmere_export.table_files", "quillmere_export.one_file",
    "quillmere_export.mcap_log", "quillmere_export.track_formats", "quillmere_export.workers",
    "quillmere_export.sql_names", "quillmere_export.sql_views", "quillmere_export.values",
    "quillmere_report", "quillmere_report.page",
)

# Files a package reads at run time, besides its modules: generated at build
# time, or vendored.
DATA_FILES = ("quillmere_flight/_mavlink.py", "quillmere_flight/_modes.py",
              "quillmere_report/page.js", "quillmere_report/page.css",
              "quillmere_report/plotly.min.js", "quillmere_report/LICENSE.txt")


def installed_files():
    return {str(f) for f in importlib.metadata.files("Quillmere") or ()}


def test_the_distribution_installs_every_library_package_whole():
    files = installed_files()
    for module in LIBRARY_MODULES:
        spec = importlib.util.find_spec(module)
        assert spec is not None and spec.origin is not None, module
        relative = "/".join(Path(spec.origin).parts[-(module.count(".") + 1
                                                       + spec.origin.endswith("__init__.py")):])
        assert relative in files, f"{module} ({relative}) is not among the installed files"
    missing = [f for f in DATA_FILES if f not in files]
    assert not missing


@pytest.mark.parametrize("module", LIBRARY_MODULES)
def test_a_library_module_imports_without_the_command(module, tmp_path):
    # Run from an empty folder in an isolated interpreter: what is imported is
    # what is installed, and the command's package must not come along.
    program = (f"import sys, {module}\n"
               "loaded = sorted(m for m in sys.modules if m.split('.')[0] == 'quillmere_cli')\n"
               "print(','.join(loaded))\n")
    proc = subprocess.run([sys.executable, "-I", "-c", program], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "", f"{module} imports {proc.stdout.strip()}"


def imported_modules(path):
    """Every module a source file imports, absolute names, anywhere in it."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
            names.update(f"{node.module}.{alias.name}" for alias in node.names)
    return names


def command_files():
    spec = importlib.util.find_spec("quillmere_cli.commands")
    folder = Path(spec.origin).parent
    return sorted(p for p in folder.glob("*.py") if p.name != "__init__.py")


def test_no_command_imports_another_command():
    commands = command_files()
    assert len(commands) >= 10
    names = {f"quillmere_cli.commands.{p.stem}" for p in commands}
    for path in commands:
        others = {n for n in imported_modules(path) if n in names} - \
            {f"quillmere_cli.commands.{path.stem}"}
        assert not others, f"{path.name} imports {sorted(others)}"


def test_no_library_module_imports_the_command():
    for package in LIBRARIES:
        folder = Path(importlib.util.find_spec(package).origin).parent
        for path in sorted(folder.rglob("*.py")):
            found = {n for n in imported_modules(path) if n.split(".")[0] == "quillmere_cli"}
            assert not found, f"{path} imports {sorted(found)}"


def test_the_import_checks_see_an_import_written_inside_a_function(tmp_path):
    # The checks above would pass on any tree if they missed a late import.
    source = tmp_path / "late.py"
    source.write_text("def f():\n    from quillmere_cli.commands import dump\n"
                      "    import quillmere_cli.commands.sql\n")
    assert {"quillmere_cli.commands.dump", "quillmere_cli.commands.sql"} <= \
        imported_modules(source)


TYPED_PROGRAM = '''\
from typing import Dict, Optional

from quillmere_export.convert import Options, convert_log
from quillmere_export.outputs import OUTPUTS
from quillmere_flight.survey import LogSurvey, survey

found: LogSurvey = survey("flight.bin", dialect="ardupilotmega")
counts: Dict[str, int] = found.types
duration: Optional[float] = (found.time or {}).get("duration")
suffix: str = OUTPUTS["parquet"].suffix
summary: Dict[str, object] = convert_log("flight.bin", Options(to="dataset"))
wrong: int = found.format
'''


def test_the_type_checker_reads_the_librarys_hints(tmp_path):
    # py.typed marks the packages typed: mypy checks a use of them against
    # their hints, and finds the one line that is wrong on purpose.
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (see requirements-test.txt)")
    files = installed_files()
    assert all(f"{p}/py.typed" in files for p in LIBRARIES)
    program = tmp_path / "uses_library.py"
    program.write_text(TYPED_PROGRAM)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary",
                           "--cache-dir", str(tmp_path / ".mypy_cache"), program.name],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    wrong = TYPED_PROGRAM.splitlines().index("wrong: int = found.format") + 1
    assert len(errors) == 1 and errors[0].startswith(f"{program.name}:{wrong}:"), proc.stdout
