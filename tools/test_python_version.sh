#!/usr/bin/env bash
# Builds the package with the given Python interpreter and runs the Python
# test suite with it, in a fresh virtual environment:
#
#   bash tools/test_python_version.sh /usr/bin/python3.13
#
# The environment is made anew in build/venv-<version> (or in $VENV). It needs
# a C++17 compiler, CMake and the interpreter's development headers (Debian:
# python3-dev and python3-venv). Exits with pytest's status.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 PYTHON" >&2
  exit 2
fi
PYTHON=$1
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}

version=$("$PYTHON" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
VENV=${VENV:-$ROOT/build/venv-$version}
echo "== Python $version ($PYTHON), environment $VENV"
rm -rf "$VENV"
"$PYTHON" -m venv "$VENV"
PY=$VENV/bin/python
"$PY" -m pip install -q -r requirements-test.txt
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$PY" -m pip install -q .
"$PY" -m pip list --format=freeze 2>/dev/null | grep -i -E '^(quillmere|cython|scikit[-_]build[-_]core|pytest|mypy|pyright)==' || true
# Run from outside the source tree so the installed module is the one imported.
cd tests/python
exec "$PY" -m pytest -q -p no:cacheprovider .
