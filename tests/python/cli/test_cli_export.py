"""quillmere export, run as a separate process; what it writes is read back
with pyarrow, DuckDB and polars and compared with read_tables."""
import math
import os
import shutil

import pytest

import Quillmere
from clihelpers import SAMPLE_BIN, SAMPLE_TLOG, damaged, log_format, quillmere
from conftest import real_logs
from logwriters import small_df_log

pa = pytest.importorskip("pyarrow", reason="export writes through pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")
pafs = pytest.importorskip("pyarrow.fs")

HIVE = ds.partitioning(pa.schema([("packet", pa.string()), ("log", pa.string())]),
                       flavor="hive")


def batch_logs():
    """The logs of a batch: the samples and every shared log."""
    return [SAMPLE_BIN, SAMPLE_TLOG] + real_logs(".bin", ".tlog", ".mavlink")


def expected_tables(path, **options):
    tables = Quillmere.read_tables(str(path), format=log_format(path), **options)
    return {name: t.to_arrow() for name, t in tables.items() if t.num_rows}


def parts(folder):
    """The table written in a partition folder, its parts in order."""
    files = sorted(folder.glob("part-*.parquet"), key=lambda p: int(p.stem[5:]))
    return pa.concat_tables(pq.read_table(f) for f in files)


def written(root, log_name):
    """{packet: table} written for one log of a Parquet dataset."""
    return {d.parent.name[len("packet="):]: parts(d)
            for d in sorted(root.glob(f"packet=*/log={log_name}"))}


def plain(value):
    if isinstance(value, float) and math.isnan(value):
        return "nan"  # equal to itself, unlike NaN
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def same_table(got, expected):
    """Equal names, types, field metadata and values (Parquet names a list's
    items "element", Arrow "item")."""
    fields = [(f.name, f.metadata) for f in got.schema]
    if fields != [(f.name, f.metadata) for f in expected.schema]:
        return False
    got = got.cast(expected.schema)
    return all(plain(got.column(i).to_pylist()) == plain(expected.column(i).to_pylist())
               for i in range(expected.num_columns))


def export_ok(*args):
    proc = quillmere("export", *args)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    return proc


# ---------------------------------------------------------------- one log

@pytest.mark.parametrize("log", [pytest.param(p, id=p.name) for p in batch_logs()]
                         + [pytest.param("damaged", id="damaged_sample.tlog")])
def test_parquet_read_back_equals_read_tables(log, tmp_path):
    if log == "damaged":
        log = tmp_path / "damaged_sample.tlog"
        log.write_bytes(damaged(SAMPLE_TLOG.read_bytes(), seed=3))
    out = tmp_path / "out"
    proc = export_ok(log, "--to", out)
    expected = expected_tables(log)
    assert proc.stdout == (f"exported 1 of 1 logs: {sum(t.num_rows for t in expected.values())}"
                           f" rows in {len(expected)} files under {out}\n")
    got = written(out, log.name)
    assert got.keys() == expected.keys()
    for name, table in expected.items():
        assert same_table(got[name], table), name


def _manifest_row(folder):
    import json

    row, = [json.loads(line) for line in open(folder / "_manifest.jsonl")]
    return {k: v for k, v in row.items() if k not in ("source", "exported_utc")}


@pytest.mark.parametrize("log", [pytest.param(p, id=p.name) for p in
                                 [SAMPLE_BIN, SAMPLE_TLOG] + real_logs(".bin", ".tlog")[-2:]])
def test_a_file_decoded_on_threads_exports_what_its_bytes_through_a_pipe_do(log, tmp_path):
    # A regular file is decoded from its path, in ranges on several threads,
    # and hashed on a thread of its own; a pipe streams through one decoder
    # that hashes as it reads. Files, manifest and progress must agree.
    import hashlib
    import threading

    from quillmere_export.convert import Options, convert_log

    told = []
    result = convert_log(str(log), Options(to=str(tmp_path / "file"), threads=3), told.append)
    assert result["error"] is None, result
    data = log.read_bytes()
    assert sum(told) == len(data)  # the progress reaches the log's size, no further
    pipe = tmp_path / log.name
    os.mkfifo(pipe)
    writer = threading.Thread(target=lambda: pipe.write_bytes(data), daemon=True)
    writer.start()
    proc = quillmere("export", pipe, "--to", tmp_path / "pipe", "--format", log_format(log))
    writer.join(5)
    assert proc.returncode == 0, proc.stderr
    from_file, from_pipe = _manifest_row(tmp_path / "file"), _manifest_row(tmp_path / "pipe")
    assert from_file["sha256"] == hashlib.sha256(data).hexdigest()
    assert from_file["size"] == len(data) and from_file["packets"] > 0
    flight = ("flight_s", "distance_m", "max_alt_m", "max_speed_mps", "verdict", "findings")
    assert {k: v for k, v in from_file.items() if k not in flight} == \
        {k: v for k, v in from_pipe.items() if k not in flight}  # a pipe has no flight checks
    got, expected = written(tmp_path / "file", log.name), written(tmp_path / "pipe", log.name)
    assert got.keys() == expected.keys() and got
    for name, table in expected.items():
        assert same_table(got[name], table), name


def test_a_log_that_fails_to_decode_leaves_no_thread_behind(tmp_path):
    import threading

    from quillmere_export.convert import Options, convert_log

    before = set(threading.enumerate())
    result = convert_log(str(SAMPLE_TLOG), Options(to=str(tmp_path / "out"), dialect="nonesuch"))
    assert "nonesuch" in result["error"]
    assert set(threading.enumerate()) <= before  # no hashing left running


def test_scaled_types_and_batches(tmp_path):
    # Every DataFlash format character, one type asked for, physical values,
    # in more rows than a batch holds: batches gathered into row groups of
    # ROW_GROUP_ROWS, not one per batch.
    from quillmere_export.convert import BATCH_ROWS
    from quillmere_export.table_files import ROW_GROUP_ROWS

    log = tmp_path / "every.bin"
    log.write_bytes(small_df_log() * (BATCH_ROWS // 20 * 2 + 1))  # 20 MORE packets each
    export_ok(log, "--to", tmp_path / "out", "--types", "MORE", "--scaled")
    expected = expected_tables(log, types=["MORE"], scaled=True)
    rows = expected["MORE"].num_rows
    assert rows > 2 * BATCH_ROWS
    got = written(tmp_path / "out", log.name)
    assert got.keys() == {"MORE"} and same_table(got["MORE"], expected["MORE"])
    meta = pq.ParquetFile(next((tmp_path / "out").rglob("*.parquet"))).metadata
    groups = [meta.row_group(i).num_rows for i in range(meta.num_row_groups)]
    assert groups == [ROW_GROUP_ROWS] * (rows // ROW_GROUP_ROWS) + \
        ([rows % ROW_GROUP_ROWS] if rows % ROW_GROUP_ROWS else [])


def test_csv_and_arrow_files_per_type(tmp_path):
    csv = pytest.importorskip("pyarrow.csv")
    for log in (SAMPLE_BIN, SAMPLE_TLOG):
        expected = expected_tables(log)
        export_ok(log, "--to", tmp_path / "arrow", "--output", "arrow")
        export_ok(log, "--to", tmp_path / "csv", "--output", "csv")
        assert sorted(p.name for p in (tmp_path / "arrow" / log.name).iterdir()) == \
            sorted(f"{n}.arrow" for n in expected)
        for name, table in expected.items():
            with pa.ipc.open_file(tmp_path / "arrow" / log.name / f"{name}.arrow") as f:
                assert same_table(f.read_all(), table), name
            back = csv.read_csv(tmp_path / "csv" / log.name / f"{name}.csv",
                                convert_options=csv.ConvertOptions(
                                    column_types=table.schema))
            assert back.to_pydict() == table.to_pydict(), name


def test_a_type_that_changes_its_fields_goes_on_in_a_new_part(tmp_path):
    from logwriters import DataFlashWriter

    w = DataFlashWriter().fmt(0x81, "ABC", "Qf", "TimeUS,V")
    w.packet(0x81, 1, 0.5).packet(0x81, 2, 1.5)
    w.fmt(0x81, "ABC", "QfB", "TimeUS,V,N").packet(0x81, 3, 2.5, 7)
    log = tmp_path / "changes.bin"
    log.write_bytes(w.data())
    export_ok(log, "--to", tmp_path / "out")
    folder = tmp_path / "out" / "packet=ABC" / f"log={log.name}"
    assert sorted(p.name for p in folder.iterdir()) == ["part-0.parquet", "part-1.parquet"]
    assert pq.read_table(folder / "part-0.parquet").to_pydict() == \
        {"TimeUS": [1, 2], "V": [0.5, 1.5]}
    assert pq.read_table(folder / "part-1.parquet").to_pydict() == \
        {"TimeUS": [3], "V": [2.5], "N": [7]}


# ---------------------------------------------------------------- many logs

def _h(text):
    import hashlib

    return hashlib.sha256(text.encode()).hexdigest()[:8]


@pytest.mark.parametrize("kind, text, expected", [
    ("log", "a/x/00000012.BIN", "00000012.BIN"),
    ("log", "c/flight 1.bin", "flight_1.bin"),
    ("log", "a~b.tlog", "a_b.tlog"),
    ("log", "y" * 300 + ".bin", "y" * 191 + "~" + _h("y" * 300 + ".bin")),
    ("type", "GPS", "GPS"),
    ("type", "A_B", "A_B"),
    ("type", "A/B", "A_B~" + _h("A/B")),
    ("type", "X#2", "X_2~" + _h("X#2")),
    ("type", "..", "__~" + _h("..")),
    ("type", "", "_~" + _h("")),
    ("type", "x" * 300, "x" * 191 + "~" + _h("x" * 300)),
])
def test_names_are_clean_distinct_and_short_enough(kind, text, expected):
    # A log's file name, cleaned; a type's name as it is, or with a hash of
    # the whole name when it had to be cleaned or shortened (~ is in no
    # cleaned name, so the two never meet).
    from quillmere_export.dataset import MAX_NAME, plain_log_name, type_name

    got = plain_log_name(text) if kind == "log" else type_name(text)
    assert got == expected
    assert len(got) <= MAX_NAME


def counts_by_duckdb(root):
    duckdb = pytest.importorskip("duckdb")
    rows = duckdb.sql(
        f"select packet, log, count(*) from read_parquet('{root}/**/*.parquet', "
        f"hive_partitioning = true, union_by_name = true) group by all").fetchall()
    return {(p, log): n for p, log, n in rows}


def dataset_contents(root):
    """Every (packet, log) partition of a dataset and its table."""
    return {(d.parent.name[7:], d.name[4:]): parts(d) for d in root.glob("packet=*/log=*")}


def manifest(root):
    """The manifest's rows, one dict a log."""
    import json

    return [json.loads(line) for line in (root / "_manifest.jsonl").read_text().splitlines()]


def names_by_source(root):
    return {row["source"]: row["log"] for row in manifest(root)}


def renaming_notes(root):
    """The lines an export prints for the logs it gave a name with a hash."""
    from quillmere_export.dataset import plain_log_name

    return sorted(f"quillmere export: {row['source']}: exported as {row['log']}: another log "
                  f"has the name {plain_log_name(row['source'])}"
                  for row in manifest(root) if row["log"] != plain_log_name(row["source"]))


@pytest.fixture(scope="module")
def many_logs(tmp_path_factory):
    """A batch of logs: the samples and shared logs, and another log under
    the same file name as one of them, in another folder."""
    folder = tmp_path_factory.mktemp("batch")
    logs = batch_logs()
    other = folder / "other"
    other.mkdir()
    (other / SAMPLE_BIN.name).write_bytes(SAMPLE_BIN.read_bytes()[:-500])
    return [p.absolute() for p in logs + [other / SAMPLE_BIN.name]]


@pytest.fixture(scope="module")
def dask_scheduler():
    distributed = pytest.importorskip("distributed", reason="--dask needs dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def test_many_logs_make_one_dataset_whichever_way_they_are_converted(
        many_logs, dask_scheduler, tmp_path):
    for way in (["--jobs", "1"], ["--jobs", "2"], ["--dask", dask_scheduler]):
        root = tmp_path / way[0].strip("-")
        proc = quillmere("export", *many_logs, "--to", root, *way)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.startswith(f"exported {len(many_logs)} of {len(many_logs)} logs")
        names = names_by_source(root)
        assert sorted(names) == sorted(map(str, many_logs))
        assert len(set(names.values())) == len(many_logs)  # both sample.bin kept
        assert sorted(proc.stderr.splitlines()) == renaming_notes(root)
        expected = {}
        for log in many_logs:
            for packet, table in expected_tables(log).items():
                expected[(packet, names[str(log)])] = table
        assert counts_by_duckdb(root) == {k: t.num_rows for k, t in expected.items()}, way
        contents = dataset_contents(root)
        assert contents.keys() == expected.keys()
        assert all(same_table(contents[k], t) for k, t in expected.items()), way


def test_the_dataset_opens_with_partition_columns_in_pyarrow_duckdb_and_polars(
        many_logs, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    polars = pytest.importorskip("polars")
    dataflash = [p for p in many_logs if log_format(p) == "dataflash"]
    root = tmp_path / "dataset"
    assert quillmere("export", *dataflash, "--to", root, "--jobs", "2").returncode == 0
    names = names_by_source(root)
    gps = {names[str(p)]: expected_tables(p).get("GPS") for p in dataflash}
    gps = {n: t for n, t in gps.items() if t is not None}

    # One type across the logs, its schemas united by name.
    files = sorted((root / "packet=GPS").rglob("*.parquet"))
    united = pa.unify_schemas([pq.read_schema(f) for f in files], promote_options="permissive")
    one = ds.dataset(root / "packet=GPS", format="parquet", schema=united.append(
        pa.field("log", pa.string())), partitioning=ds.partitioning(
        pa.schema([("log", pa.string())]), flavor="hive")).to_table()
    for name, table in gps.items():
        rows = one.filter(ds.field("log") == name)
        assert rows.select(table.column_names).to_pydict() == table.to_pydict(), name

    # Every type at once, schemas united by name: packet and log columns.
    factory = ds.FileSystemDatasetFactory(
        pafs.LocalFileSystem(), pafs.FileSelector(str(root), recursive=True),
        ds.ParquetFileFormat(),
        ds.FileSystemFactoryOptions(partitioning=HIVE, partition_base_dir=str(root)))
    everything = factory.finish(factory.inspect(promote_options="permissive"))
    assert everything.count_rows() == sum(
        t.num_rows for p in dataflash for t in expected_tables(p).values())
    counted = everything.to_table(columns=["packet", "log"]).group_by(
        ["packet", "log"]).aggregate([([], "count_all")])
    assert {(r["packet"], r["log"]): r["count_all"] for r in counted.to_pylist()} == \
        counts_by_duckdb(root)

    # Fields missing from the first file are added; integers of one log meet
    # floats of another.
    frame = polars.scan_parquet(f"{root}/packet=GPS/**/*.parquet",
                                hive_partitioning=True, missing_columns="insert",
                                extra_columns="ignore", cast_options=polars.ScanCastOptions(
                                    integer_cast="allow-float")).collect()
    assert "log" in frame.columns
    assert frame.group_by("log").len().sort("log").rows() == \
        sorted((n, t.num_rows) for n, t in gps.items())
    lat = duckdb.sql(f"select log, avg(Lat) from read_parquet('{root}/packet=GPS/*/*.parquet',"
                     f" hive_partitioning = true, union_by_name = true) group by log").fetchall()
    assert dict(lat) == pytest.approx(
        {n: sum(t.column("Lat").to_pylist()) / t.num_rows for n, t in gps.items()})


def test_a_failed_log_is_reported_and_the_others_converted(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    junk = logs / "junk.bin"
    junk.write_bytes(bytes(range(256)) * 64)
    hurt = logs / "hurt.tlog"
    hurt.write_bytes(damaged(SAMPLE_TLOG.read_bytes(), seed=11))
    missing = logs / "gone.bin"
    batch = [SAMPLE_BIN, junk, missing, hurt]
    converted = {log: expected_tables(log) for log in (SAMPLE_BIN, hurt)}
    rows = sum(t.num_rows for tables in converted.values() for t in tables.values())
    files = sum(len(tables) for tables in converted.values())
    root = tmp_path / "out"
    for jobs in ("1", "2"):
        proc = quillmere("export", *batch, "--to", root, "--jobs", jobs)
        assert proc.returncode == 1
        assert proc.stdout == f"exported 2 of 4 logs: {rows} rows in {files} files under {root}\n"
        errors = proc.stderr.splitlines()
        assert sorted(errors[:2]) == sorted([
            f"quillmere export: {junk}: unrecognised log format (it begins "
            f"00 01 02 03 04 05 06 07): no DataFlash header (a3 95), no MAVLink frames "
            f"(fe/fd), with or without tlog time stamps; give --format to read it anyway",
            f"quillmere export: {missing}: no such file"])
        assert errors[2:] == [f"quillmere export: 2 of 4 logs failed: {junk}, {missing}"]
        for log, expected in converted.items():
            got = written(root, log.name)
            assert got.keys() == expected.keys() and all(
                same_table(got[k], t) for k, t in expected.items()), log
        # Nothing half-written is left of the log that failed.
        assert not list(root.glob(f"packet=*/log={junk.name}"))


def test_exporting_again_replaces_the_earlier_export(tmp_path):
    root = tmp_path / "out"
    export_ok(SAMPLE_BIN, "--to", root)
    export_ok(SAMPLE_BIN, "--to", root, "--types", "GPS")
    assert sorted(p.parent.name for p in root.glob("packet=*/log=sample.bin")) == \
        ["packet=GPS"]


def test_without_pyarrow_dask_or_a_scheduler(tmp_path):
    # A package that fails to import stands in for one not installed.
    hidden = tmp_path / "hidden"
    for name in ("pyarrow", "distributed"):
        (hidden / name).mkdir(parents=True)
        (hidden / name / "__init__.py").write_text(f"raise ImportError('no {name}')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(hidden)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    proc = quillmere("export", SAMPLE_BIN, "--to", tmp_path / "out", env=env)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ('quillmere export: export writes through pyarrow: pip install '
                           '"Quillmere[arrow]" (the arrow extra)\n')
    proc = quillmere("export", SAMPLE_BIN, "--to", tmp_path / "out", "--dask",
                     "tcp://127.0.0.1:9", env=env)
    assert (proc.returncode, proc.stderr) == (1, (
        'quillmere export: --dask needs dask.distributed: pip install "Quillmere[dask]" '
        "(the dask extra)\n"))
    assert not (tmp_path / "out").exists()


def test_export_shows_a_progress_bar_on_a_terminal_only(tmp_path):
    pytest.importorskip("tqdm", reason="the progress bar needs tqdm (the 'progress' extra)")
    from test_cli import run_with_terminal_stderr

    proc, shown = run_with_terminal_stderr(["export", SAMPLE_BIN, "--to", tmp_path / "a"])
    assert proc.returncode == 0
    assert "%|" in shown and "B/s" in shown
    proc = quillmere("export", SAMPLE_BIN, "--to", tmp_path / "b")
    assert (proc.returncode, proc.stderr) == (0, "")
