"""The registry of outputs (quillmere_export.outputs): every output it lists
is written by convert_log under the name and suffix the registry gives it,
and the command offers exactly the outputs the registry lists."""

import json

import pytest

from clihelpers import quillmere
from logwriters import DataFlashWriter
from quillmere_export.convert import Options, convert_log
from quillmere_export.outputs import ONE_FILE, OUTPUTS, TRACKS

pytest.importorskip("pyarrow")


def gps_log():
    """A DataFlash log of ATT and dated GPS fixes: something for every output."""
    w = DataFlashWriter()
    w.fmt(0x81, "GPS", "QBIHLLf", "TimeUS,Status,GMS,GWk,Lat,Lng,Alt")
    w.fmt(0x82, "ATT", "Qccc", "TimeUS,Roll,Pitch,Yaw")
    for i in range(8):
        w.packet(0x82, 1_000_000 + 200_000 * i, 10 * i, -5 * i, 9000)
        w.packet(0x81, 1_050_000 + 200_000 * i, 3, 300_000_000 + 200 * i, 2190,
                 -158_401_148 + 37 * i, -479_265_755 - 11 * i, 1050.5)
    return w.data()


def written(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and not str(p.relative_to(root)).startswith("_"))


@pytest.mark.parametrize("output", sorted(OUTPUTS))
def test_every_output_is_written_as_the_registry_names_it(output, tmp_path):
    if output == "mcap":
        pytest.importorskip("foxglove", reason="MCAP is written with foxglove-sdk")
    log = tmp_path / "flight.bin"
    log.write_bytes(gps_log())
    root = tmp_path / "out"
    entry = OUTPUTS[output]
    result = convert_log(str(log), Options(to=str(root), output=output,
                                           scaled=entry.per_log))
    assert result["error"] is None, result
    files = written(root)
    if entry.per_log:
        assert files == ["flight.bin" + entry.suffix]
    elif output == "parquet":
        assert files == [f"packet={t}/log=flight.bin/part-0.parquet" for t in ("ATT", "GPS")]
    else:
        assert files == [f"flight.bin/{t}{entry.suffix}" for t in ("ATT", "GPS")]
    [row] = [json.loads(line) for line in (root / "_manifest.jsonl").read_text().splitlines()]
    assert (row["log"], row["output"]) == ("flight.bin", output)
    if entry.track is not None:
        # The file is the registry's track writer's text, whatever it is.
        assert (root / files[0]).read_text(encoding="utf-8").strip()


def test_the_registry_sorts_its_outputs():
    assert set(ONE_FILE) == {n for n, o in OUTPUTS.items() if o.per_log} == \
        {"mcap", "gpx", "kml", "geojson"}
    assert set(TRACKS) == {"gpx", "kml", "geojson"}
    assert all(o.suffix == "." + n for n, o in OUTPUTS.items())


def test_the_command_offers_the_registrys_outputs():
    proc = quillmere("export", "x.bin", "--to", "out", "--output", "nonsense")
    assert proc.returncode == 2
    offered = proc.stderr.split("choose from ")[1].split(")")[0]
    assert [w.strip(" '") for w in offered.split(",")] == list(OUTPUTS)


@pytest.mark.parametrize("wrapped", [False, True])
def test_a_stop_is_a_stop_even_when_wrapped_in_another_error(wrapped, tmp_path, monkeypatch):
    # A stop raised while a class is made (an import inside a writer) comes
    # out as RuntimeError caused by it: the export stops, it does not record
    # the log as failed, and nothing of the log is left behind.
    from quillmere_export import table_files

    def stopped_writing(self, table):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt as stop:
            if not wrapped:
                raise
            raise RuntimeError("Error calling __set_name__ on 'cached_property'") from stop

    monkeypatch.setattr(table_files.TableFiles, "add", stopped_writing)
    log = tmp_path / "flight.bin"
    log.write_bytes(gps_log())
    root = tmp_path / "out"
    with pytest.raises(KeyboardInterrupt):
        convert_log(str(log), Options(to=str(root)))
    assert written(root) == []
    assert not (root / "_manifest.jsonl").exists() or not (root / "_manifest.jsonl").read_text()
