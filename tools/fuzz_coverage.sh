#!/usr/bin/env bash
# Line and branch coverage of src/ reached by the fuzz corpora.
#
#   bash tools/fuzz_coverage.sh
#
# Builds the native entry points with clang's source-based coverage
# (-fprofile-instr-generate -fcoverage-mapping) in build/fuzz-coverage, with
# the standalone driver, and replays through them the seeds (fuzz/corpus) and
# what the campaigns of tools/run_fuzz.sh kept (build/fuzz/corpus). Prints
# llvm-cov's report for the files of src/core/ the native core is built from and
# writes an HTML view to build/fuzz-coverage/html. Regression inputs are left
# out: one not yet fixed would stop its replay. FUZZ_KEPT names another folder
# of kept corpora (default build/fuzz/corpus; replay it while no campaign runs,
# since a campaign replaces files as it shrinks them).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
OUT=build/fuzz-coverage
KEPT=${FUZZ_KEPT:-build/fuzz/corpus}
TARGETS=(dataflash_reader mavlink_reader record_json table_decoder)

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
need_apt=()
command -v clang++ >/dev/null || need_apt+=(clang)
dpkg -s nlohmann-json3-dev >/dev/null 2>&1 || need_apt+=(nlohmann-json3-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
# The profile tools must match the compiler that wrote the profiles.
major=$(clang++ -dumpversion | cut -d. -f1)
tool() {
  if command -v "$1-$major" >/dev/null; then echo "$1-$major"
  elif command -v "$1" >/dev/null; then echo "$1"
  else
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "llvm-$major" >/dev/null
    echo "$1-$major"
  fi
}
PROFDATA=$(tool llvm-profdata)
COV=$(tool llvm-cov)
python3 -c "import pymavlink" 2>/dev/null || python3 -m pip install -q -r requirements-build.txt

echo "== building with coverage instrumentation ($OUT)"
CC=clang CXX=clang++ cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_COVERAGE=ON \
    -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF >/dev/null
nice -n 19 cmake --build "$OUT" -j "$JOBS" >/dev/null

rm -rf "$OUT/profiles"
mkdir -p "$OUT/profiles"
objects=()
for t in "${TARGETS[@]}"; do
  inputs=("fuzz/corpus/$t")
  [ -d "$KEPT/$t" ] && inputs+=("$KEPT/$t")
  echo "== replaying ${inputs[*]}"
  LLVM_PROFILE_FILE="$OUT/profiles/$t.profraw" nice -n 19 "$OUT/fuzz/fuzz_$t" "${inputs[@]}"
  objects+=(-object "$OUT/fuzz/fuzz_$t")
done
"$PROFDATA" merge -sparse "$OUT"/profiles/*.profraw -o "$OUT/fuzz.profdata"

# The core's own sources; generated code (MAVLink headers, catalogue) and the
# fuzz entry points are not counted.
sources=()
while IFS= read -r f; do sources+=("$f"); done < <(find src/core -name "*.cpp" -o -name "*.h" | sort)  # the binding is not in these builds
echo "== coverage of src/core/ (lines, branches)"
"$COV" report "${objects[@]:1}" -instr-profile="$OUT/fuzz.profdata" "${sources[@]}"
"$COV" show "${objects[@]:1}" -instr-profile="$OUT/fuzz.profdata" -format=html \
    -show-branches=count -output-dir="$OUT/html" "${sources[@]}" >/dev/null
echo "HTML view: $OUT/html/index.html"
