"""What `quillmere sql` and `export --output mcap` cost, against their nearest
alternatives, on a shared log repeated to about --size MB (default 100).

1. sql: `quillmere sql BIG QUERY` (a subprocess: start-up, decoding of the
   types named, DuckDB) against, in this process, `read_tables(types=...)`
   of the same types followed by the same answer computed with pyarrow.
   Also the query alone inside DuckDB over read_tables' Tables, to show what
   DuckDB itself adds.
2. export: `quillmere export BIG --output mcap` against `--output parquet`
   (subprocesses), with the files' sizes.

usage: python3 bench/bench_convert.py [--size MB] [--repeat N] [--only sql|export] [--log PATH]
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shared_logs import largest, repeated  # noqa: E402
from timing import best_of  # noqa: E402


def quillmere(*args):
    return [sys.executable, "-m", "quillmere_cli", *map(str, args)]


def run(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(map(str, args))}\n"
                 f"{proc.stderr.decode(errors='replace')}")
    return proc


def folder_size(path):
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file()
               and not p.name.startswith("_") and "_quillmere" not in p.parts)


def bench_sql(big, repeat):
    import pyarrow.compute as pc

    import Quillmere

    query = ("SELECT (SELECT max(Alt) FROM GPS) AS alt, (SELECT avg(Roll) FROM ATT) AS roll, "
             "(SELECT count(*) FROM ATT WHERE abs(Roll) > 10) AS steep")

    def command():
        return run(quillmere("sql", big, query, "--output", "jsonl")).stdout

    def by_hand():
        t = Quillmere.read_tables(str(big), types=["GPS", "ATT"], scaled=True)
        gps, att = t["GPS"].to_arrow(), t["ATT"].to_arrow()
        roll = att.column("Roll")
        return (pc.max(gps.column("Alt")).as_py(), pc.mean(roll).as_py(),
                pc.sum(pc.greater(pc.abs(roll), 10)).as_py())

    def duckdb_only(tables, convert):
        import duckdb

        con = duckdb.connect()
        con.register("GPS", convert(tables["GPS"]))
        con.register("ATT", convert(tables["ATT"]))
        return con.execute(query).fetchall()

    t_cmd, out = best_of(repeat, command)
    t_hand, answer = best_of(repeat, by_hand)
    tables = Quillmere.read_tables(str(big), types=["GPS", "ATT"], scaled=True)
    t_duck, rows = best_of(repeat, lambda: duckdb_only(tables, lambda t: t.to_arrow()))
    t_stream, _ = best_of(repeat, lambda: duckdb_only(tables, lambda t: t))
    t_start, _ = best_of(repeat, lambda: run([sys.executable, "-c",
                                              "import quillmere_cli.cli, duckdb"]))
    print(f"sql: {query}")
    print(f"  quillmere sql (subprocess)          {t_cmd:7.3f} s  -> {out.decode().strip()}")
    print(f"  read_tables + pyarrow (in process)  {t_hand:7.3f} s  -> {answer}")
    print(f"  DuckDB alone, Tables as pyarrow     {t_duck:7.3f} s  -> {rows}")
    print(f"  DuckDB alone, Tables' own streams   {t_stream:7.3f} s")
    print(f"  python start-up + imports           {t_start:7.3f} s")
    print(f"  sql / (read_tables + pyarrow): {t_cmd / t_hand:.2f}x")


def bench_export(big, repeat, work):
    results = {}
    for output in ("parquet", "mcap"):
        target = Path(work) / output

        def export():
            return run(quillmere("export", big, "--to", target, "--output", output))

        t, _ = best_of(repeat, export)
        results[output] = (t, folder_size(target))
    size = big.stat().st_size
    for output, (t, written) in results.items():
        print(f"  export --output {output:8s} {t:7.3f} s  {size / t / 1e6:6.1f} MB/s of log  "
              f"{written / 1e6:7.1f} MB written")
    print(f"  mcap / parquet: {results['mcap'][0] / results['parquet'][0]:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=100, help="MB of log (default 100)")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--only", choices=("sql", "export"), help="run one part")
    parser.add_argument("--log", type=Path, help="the log repeated (default: the largest "
                        "shared DataFlash log)")
    args = parser.parse_args()
    log = args.log or largest(".bin")
    if log is None:
        sys.exit("no shared .bin log found; give --log")
    with tempfile.TemporaryDirectory() as work:
        start = time.perf_counter()
        big = repeated(Path(log), int(args.size * 1e6), work)
        print(f"log: {log.name} repeated to {big.stat().st_size / 1e6:.1f} MB "
              f"({time.perf_counter() - start:.1f} s to write)")
        if args.only != "export":
            bench_sql(big, args.repeat)
        if args.only != "sql":
            print("export:")
            bench_export(big, args.repeat, work)


if __name__ == "__main__":
    main()
