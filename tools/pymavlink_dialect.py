"""Generate and import a pymavlink dialect module from the vendored MAVLink
definitions, so that pymavlink reads logs with exactly the messages that
Quillmere's catalogue holds (pymavlink's own bundled definitions differ).

    from pymavlink_dialect import load_dialect
    mav = load_dialect("ardupilotmega")        # the module
    mav.MAVLink(file)                           # a parser of that dialect

Modules are written once per process into a temporary folder, removed when
the process exits.
"""
import atexit
import contextlib
import importlib.util
import io
import os
import shutil
import tempfile
from pathlib import Path

DEFINITIONS = (Path(__file__).resolve().parents[1] / "third_party" / "mavlink"
               / "message_definitions" / "v1.0")

_modules = {}
_folder = None


def load_dialect(name, xml_dir=DEFINITIONS):
    """The pymavlink module (wire protocol 2.0) of the named dialect file."""
    key = (name, str(xml_dir))
    if key in _modules:
        return _modules[key]
    global _folder
    if _folder is None:
        _folder = tempfile.mkdtemp(prefix="quillmere-pymavlink-")
        atexit.register(shutil.rmtree, _folder, ignore_errors=True)
    from pymavlink.generator import mavgen

    xml = Path(xml_dir) / (name + ".xml")
    if not xml.is_file():
        raise FileNotFoundError(xml)
    out = os.path.join(_folder, "dialect_%d_%s.py" % (len(_modules), name))
    opts = mavgen.Opts(output=out, wire_protocol="2.0", language="Python3", validate=False)
    with contextlib.redirect_stdout(io.StringIO()):  # mavgen reports each step
        ok = mavgen.mavgen(opts, [str(xml)])
    if not ok:
        raise RuntimeError("pymavlink could not generate the %s dialect" % name)
    dialect_import = importlib.util.spec_from_file_location(Path(out).stem, out)
    module = importlib.util.module_from_spec(dialect_import)
    dialect_import.loader.exec_module(module)
    _modules[key] = module
    return module
