"""quillmere plot, run as a separate process: the figure it writes, opened."""
import os
import re

import pytest

from clihelpers import SAMPLE_BIN, SAMPLE_TLOG, quillmere
from conftest import DATA_DIR

pytest.importorskip("matplotlib", reason="plot needs matplotlib (the plot extra)")
Image = pytest.importorskip("PIL.Image")

BEAST = DATA_DIR / "beast_sample.bin"
ARDUSUB_TLOG = next(DATA_DIR.glob("ardusub_small*.tlog"), DATA_DIR / "ardusub_small.tlog")


def panels_in_png(path):
    """Axes drawn in a PNG: each has a top and a bottom frame line, dark rows
    across most of the figure's width."""
    image = Image.open(path).convert("L")
    width, height = image.size
    pixels = image.load()
    dark_rows = [y for y in range(height)
                 if sum(pixels[x, y] < 80 for x in range(width)) > width // 2]
    groups = sum(1 for i, y in enumerate(dark_rows) if i == 0 or dark_rows[i - 1] != y - 1)
    assert groups % 2 == 0, groups
    return groups // 2


@pytest.mark.parametrize("log,fields,panels", [
    (SAMPLE_BIN, ["GPS.Alt", "IMU.AccX", "IMU.AccZ"], 2),
    (SAMPLE_TLOG, ["attitude.roll", "attitude.pitch", "gps_raw_int.alt", "heartbeat.type"], 3),
    (BEAST, ["GPS.Alt", "BARO.Alt", "ATT.Roll", "ATT.DesRoll"], 3),
    (ARDUSUB_TLOG, ["VFR_HUD.groundspeed"], 1),
], ids=["sample.bin", "sample.tlog", "beast_sample.bin", "ardusub_small.tlog"])
def test_plot_writes_a_png_with_one_panel_per_type(log, fields, panels, tmp_path):
    from quillmere_cli.commands.plot import figure_size

    if not log.exists():
        pytest.skip(f"{log} is absent (shared data)")
    out = tmp_path / "figure.png"
    proc = quillmere("plot", log, *fields, "-o", out)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"{out}\n", "")
    with Image.open(out) as image:
        assert image.format == "PNG"
        assert image.size == figure_size(panels)
    assert panels_in_png(out) == panels


def test_plot_as_svg_labels_axes_with_the_logs_units(tmp_path):
    if not BEAST.exists():
        pytest.skip(f"{BEAST} is absent (shared data)")
    import pyarrow as pa

    import Quillmere

    units = {f.name: f.metadata[b"unit"].decode()
             for f in pa.schema(Quillmere.read_tables(str(BEAST), types=["GPS"])["GPS"])
             if f.metadata}
    out = tmp_path / "gps.svg"
    proc = quillmere("plot", BEAST, "GPS.Alt", "GPS.Spd", "BARO.Alt", "-o", out)
    assert proc.returncode == 0, proc.stderr
    svg = out.read_text()
    assert len(re.findall(r'<g id="axes_\d+"', svg)) == 2
    for field in ("Alt", "Spd"):
        assert f"{field} ({units[field]})" in svg


def test_plot_of_a_missing_type_or_field_or_bad_name(tmp_path):
    out = tmp_path / "x.png"
    cases = [
        (["plot", SAMPLE_BIN, "NOPE.Alt", "-o", out], 1,
         f"quillmere plot: {SAMPLE_BIN}: no packets of type NOPE\n"),
        (["plot", SAMPLE_BIN, "GPS.Nope", "-o", out], 1,
         f"quillmere plot: {SAMPLE_BIN}: GPS has no field Nope (its fields: TimeUS, Status, "
         f"NSats, Lat, Lng, Alt, Spd)\n"),
        (["plot", SAMPLE_BIN, "GPS", "-o", out], 2,
         "quillmere plot: 'GPS' is not TYPE.FIELD (for example GPS.Alt)\n"),
        (["plot", SAMPLE_BIN, "GPS.Alt", "-o", tmp_path / "x.jpg"], 2,
         f"quillmere plot: -o {tmp_path / 'x.jpg'}: the figure is written as .png or .svg, "
         f"by its name\n"),
        (["plot", SAMPLE_BIN], 2,
         "quillmere plot: the following arguments are required: TYPE.FIELD\n"),
        (["plot", "no/such.bin", "GPS.Alt", "-o", out], 1,
         "quillmere plot: no/such.bin: no such file\n"),
    ]
    for args, status, message in cases:
        proc = quillmere(*args)
        assert (proc.returncode, proc.stdout) == (status, ""), args
        assert proc.stderr.startswith(message.rstrip("\n")) and proc.stderr.count("\n") == 1, \
            proc.stderr
    assert not out.exists()


def test_plot_without_matplotlib_names_the_extra(tmp_path):
    hidden = tmp_path / "hidden" / "matplotlib"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text("raise ImportError('no matplotlib')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(hidden.parent)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                                if p]))
    proc = quillmere("plot", SAMPLE_BIN, "GPS.Alt", "-o", tmp_path / "x.png", env=env)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ('quillmere plot: plot needs matplotlib: pip install '
                           '"Quillmere[plot]" (the plot extra)\n')
