#!/usr/bin/env bash
# Every test, native and Python, on a fresh machine:
#   native suite (GoogleTest via CTest), the same suite under ASan+UBSan,
#   a short coverage-guided fuzzing campaign per fuzz target (FUZZ_SECONDS
#   each, see tools/run_fuzz.sh), then the Python module built with pip and
#   its pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}

need_apt=()
# chromium and its driver: the flight report is tested in a real browser.
for pkg in libgtest-dev nlohmann-json3-dev chromium chromium-driver; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi
python3 -m pip install -q -r requirements-test.txt

echo "== native tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$JOBS"
ctest --test-dir build/native -j "$JOBS" --output-on-failure

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON \
      -DQUILLMERE_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -j "$JOBS" --output-on-failure

echo "== fuzzing (libFuzzer and atheris, ${FUZZ_SECONDS:-50}s per target)"
JOBS="$JOBS" bash tools/run_fuzz.sh

echo "== Python module"
CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" python3 -m pip install -q .
# Run from outside the source tree so the installed module is the one imported.
(cd tests/python && python3 -m pytest -q -p no:cacheprovider .)
