#!/usr/bin/env bash
# Coverage-guided fuzzing, a bounded campaign per target:
#   dataflash_reader, mavlink_reader, mavlink_framer,
#   record_json, table_decoder, ulog_parser         libFuzzer, clang, ASan+UBSan
#   python_readers                                  atheris, over a module built
#                                                   with libFuzzer's coverage hooks
#
#   bash tools/run_fuzz.sh [TARGET...]      (default: all of them)
#
# Environment: FUZZ_SECONDS per target (default 50), FUZZ_MAX_LEN (default
# 4096), JOBS for the builds (default 2). Installs clang, its libFuzzer
# runtime and atheris when they are missing. Builds in build/fuzz and
# build/fuzz-python. Each campaign starts from the seeds (fuzz/corpus/TARGET),
# the regression inputs (fuzz/regressions/TARGET) and what earlier campaigns
# kept (build/fuzz/corpus/TARGET, replayed by tools/fuzz_coverage.sh).
# Exits non-zero when any campaign finds a crash, a leak, a timeout or a
# broken property; the input is in build/fuzz/findings/TARGET/, and copied
# into fuzz/regressions/TARGET/ it becomes a case that CTest replays.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${FUZZ_SECONDS:-50}
MAX_LEN=${FUZZ_MAX_LEN:-4096}
JOBS=${JOBS:-2}
ALL_TARGETS=(dataflash_reader mavlink_reader mavlink_framer record_json table_decoder ulog_parser python_readers)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
for t in "${TARGETS[@]}"; do
  case " ${ALL_TARGETS[*]} " in *" $t "*) ;; *) echo "unknown target: $t (known: ${ALL_TARGETS[*]})" >&2; exit 2;; esac
done

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
apt_install() {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

# ---------------------------------------------------------------- tools
need_apt=()
command -v clang++ >/dev/null || need_apt+=(clang)
dpkg -s nlohmann-json3-dev >/dev/null 2>&1 || need_apt+=(nlohmann-json3-dev)
[ ${#need_apt[@]} -eq 0 ] || apt_install "${need_apt[@]}"
# libFuzzer and the sanitizer runtimes come in Debian's libclang-rt-N-dev.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  apt_install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
python3 -c "import pymavlink, Cython" 2>/dev/null || python3 -m pip install -q -r requirements-test.txt

FINDINGS=0
report_finding() {  # target, log, findings folder
  FINDINGS=1
  echo "!! $1: finding; the last lines of $2:"
  tail -n 40 "$2" | sed 's/^/   /'
  echo "!! $1: input(s) kept in $3:"
  ls -1 "$3" | sed "s|^|   $3/|"
  echo "!! to keep one as a regression case: cp $3/<file> fuzz/regressions/$1/"
}

campaign() {  # target, log, command...
  local target=$1 log=$2; shift 2
  local findings=$ROOT/build/fuzz/findings/$target
  local work=$ROOT/build/fuzz/corpus/$target
  mkdir -p "$findings" "$work"
  rm -f "$findings"/*
  echo "== fuzzing $target for ${SECONDS_EACH}s"
  local rc=0
  nice -n 19 "$@" -max_total_time="$SECONDS_EACH" -max_len="$MAX_LEN" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "fuzz/corpus/$target" "fuzz/regressions/$target" > "$log" 2>&1 || rc=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|INITED|DONE ' "$log" | sed 's/^/   /' || true
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    report_finding "$target" "$log" "$findings"
    return
  fi
  # Keep only the inputs that add coverage (libFuzzer leaves the ones it
  # replaced by smaller inputs on disk).
  rm -rf "$work.min"
  mkdir "$work.min"
  if nice -n 19 "$@" -merge=1 -max_len="$MAX_LEN" "$work.min" "$work" > "$log.merge" 2>&1 \
     && { [ -n "$(ls -A "$work.min")" ] || [ -z "$(ls -A "$work")" ]; }; then
    rm -rf "$work"
    mv "$work.min" "$work"
  else
    echo "   (could not shrink the kept corpus: see $log.merge)"
    rm -rf "$work.min"
  fi
  echo "   corpus kept: $(find "$work" -type f | wc -l) inputs in $work"
}

mkdir -p build/fuzz/logs

# ---------------------------------------------------------------- native targets
native=()
for t in "${TARGETS[@]}"; do [ "$t" = python_readers ] || native+=("$t"); done
if [ ${#native[@]} -gt 0 ]; then
  echo "== building the libFuzzer targets (build/fuzz)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUILLMERE_LIBFUZZER=ON -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF >/dev/null
  nice -n 19 cmake --build build/fuzz -j "$JOBS" >/dev/null
  for t in "${native[@]}"; do
    dict=()
    case $t in
      dataflash_reader) dict=(-dict=fuzz/dataflash.dict) ;;
      mavlink_reader) dict=(-dict=fuzz/mavlink.dict) ;;
    esac
    UBSAN_OPTIONS=print_stacktrace=1 campaign "$t" "build/fuzz/logs/$t.log" \
        "build/fuzz/fuzz/fuzz_$t" "${dict[@]}"
  done
fi

# ---------------------------------------------------------------- atheris
if [[ " ${TARGETS[*]} " == *" python_readers "* ]]; then
  python3 -c "import atheris" 2>/dev/null || python3 -m pip install -q -r requirements-fuzz.txt
  echo "== building the Python module with coverage hooks (build/fuzz-python)"
  # Built by CMake directly, not by pip: the project version that
  # scikit-build-core would hand over is given here.
  version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
  CC=clang CXX=clang++ cmake -S . -B build/fuzz-python -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUILLMERE_ATHERIS=ON -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF \
      -DPython_EXECUTABLE="$(command -v python3)" -DSKBUILD_PROJECT_VERSION="$version" >/dev/null
  nice -n 19 cmake --build build/fuzz-python -j "$JOBS" >/dev/null
  PYTHONPATH=$ROOT/build/fuzz-python${PYTHONPATH:+:$PYTHONPATH} \
      campaign python_readers build/fuzz/logs/python_readers.log fuzz/fuzz_python_readers.py
  grep -m1 '^fuzzing the module at' build/fuzz/logs/python_readers.log | sed 's/^/   /' || true
fi

if [ "$FINDINGS" -ne 0 ]; then
  echo "fuzzing found problems (see above)"
  exit 1
fi
echo "fuzzing: no findings (${#TARGETS[@]} targets, ${SECONDS_EACH}s each)"
