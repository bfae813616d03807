"""The quillmere command runs numpy's BLAS on one thread unless its
environment asks for more: the thread pool is sized when numpy is imported,
so the command sets it first, and a count the user set stays."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("threadpoolctl")
pytest.importorskip("numpy")

# In a fresh process, as the command starts: its entry module, then numpy.
CHILD = r"""
import json
import quillmere_cli.entry
import numpy
import threadpoolctl
print(json.dumps([p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"]))
"""
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS", "OMP_NUM_THREADS")


def blas_threads_in_command(**set_vars):
    env = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    env.update(set_vars)
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def numpy_default_threads():
    env = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    code = "import numpy, threadpoolctl, json; print(json.dumps([p['num_threads'] for p in " \
           "threadpoolctl.threadpool_info() if p['user_api'] == 'blas']))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_the_command_runs_blas_on_one_thread():
    if not numpy_default_threads():
        pytest.skip("numpy's BLAS is not one threadpoolctl can see")
    got = blas_threads_in_command()
    assert got and set(got) == {1}


def test_a_count_the_user_set_stays():
    if not numpy_default_threads():
        pytest.skip("numpy's BLAS is not one threadpoolctl can see")
    got = blas_threads_in_command(OPENBLAS_NUM_THREADS="2", MKL_NUM_THREADS="2", BLIS_NUM_THREADS="2")
    assert got and set(got) == {2}
