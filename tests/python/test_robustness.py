# SPDX-License-Identifier: MIT
"""The package never takes the interpreter down: a thread that cannot start is a RuntimeError,
Ctrl-C stops a long call with KeyboardInterrupt. Each case runs in a child interpreter (the
one running these tests, with the installed package), so that an abort shows as its exit
status instead of ending the test run."""
import json
import subprocess
import sys
import textwrap

import pytest

import csvd

CORES = csvd._arguments.available_cores()
# At most three: with two worker threads beside the calling one, one can start and one fail.
WORKERS = min(3, CORES)


def run_child(code, timeout=120):
    """Runs `code` in a child interpreter; returns its last line of output, parsed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"exit {done.returncode}\nstdout: {done.stdout}\nstderr: {done.stderr}"
    assert "terminate called" not in done.stderr, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# The call of the report: a stack large enough for the given workers (64 matrices per thread).
SVD_CALL = """
def attempt(workers):
    a = np.zeros((4096, 2, 2), np.complex64)
    try:
        s = csvd.svd(a, workers=workers).S
    except RuntimeError as e:
        return {"raised": "RuntimeError", "message": str(e)}
    return {"raised": None, "zeros": bool((s == 0).all())}
"""

# A real limit: RLIMIT_NPROC counts the threads of the process's user, and root is exempt
# from it, so root first becomes nobody (the package and numpy are imported before, while
# their files are readable). The limit lets all but the last worker thread start.
REAL_LIMIT_CHILD = """
import json, os, pwd, resource, threading
import numpy as np, csvd
""" + SVD_CALL + """
def tasks_of(uid):
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    count += any(l.startswith("Uid:") and int(l.split()[1]) == uid for l in f)
        except OSError:
            pass
    return count

workers = WORKERS
if os.getuid() == 0:
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        print(json.dumps({"enforced": False}))
        raise SystemExit
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)
limit = tasks_of(os.getuid()) + workers - 2
resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
result = attempt(workers)

# Whether the limit holds: Python's own threads, as many as the call wanted.
events, started = [], 0
try:
    for _ in range(workers - 1):
        events.append(threading.Event())
        threading.Thread(target=events[-1].wait).start()
        started += 1
except RuntimeError:
    pass
for e in events:
    e.set()
result["enforced"] = started < workers - 1
print(json.dumps(result))
""".replace("WORKERS", str(WORKERS))

# The test hook: starting worker thread `failing` fails as std::thread fails at the limit.
HOOK_CHILD = """
import json
import numpy as np, csvd
""" + SVD_CALL + """
csvd._core._fail_next_thread_start(FAILING)
result = attempt(WORKERS)
result["after"] = attempt(WORKERS)  # the hook fires once; the next call starts its threads
print(json.dumps(result))
"""


@pytest.mark.skipif(WORKERS < 2 or not sys.platform.startswith("linux"),
                    reason="needs two cores and Linux's RLIMIT_NPROC and /proc")
def test_thread_limit_of_the_process_raises_runtime_error():
    result = run_child(REAL_LIMIT_CHILD)
    if not result["enforced"]:
        pytest.skip("RLIMIT_NPROC was not enforced here; the test hook's case covers the error path")
    assert result["raised"] == "RuntimeError", result
    assert "could not start worker thread" in result["message"] and "workers=1" in result["message"], result


@pytest.mark.skipif(WORKERS < 2, reason="needs two cores for a worker thread")
@pytest.mark.parametrize("failing", sorted({1, WORKERS - 1}), ids=lambda t: f"thread_{t}_of_{WORKERS - 1}")
def test_thread_that_cannot_start_raises_runtime_error_after_joining_the_others(failing):
    code = HOOK_CHILD.replace("FAILING", str(failing)).replace("WORKERS", str(WORKERS))
    result = run_child(code)
    assert result["raised"] == "RuntimeError", result
    assert result["message"].startswith(f"csvd.svd: could not start worker thread {failing} of {WORKERS - 1} ("), result
    assert result["after"] == {"raised": None, "zeros": True}


# Ctrl-C during a call sized to take about 3 s: a timer thread sends SIGINT after 0.2 s.
# Bounded: the call must end within half of its uninterrupted time, and the module works on.
# The child installs Python's own SIGINT handler: started in the background from a script,
# it inherits SIGINT ignored, and Python then installs none.
INTERRUPT_CHILD = """
import json, os, signal, threading, time
import numpy as np, csvd
signal.signal(signal.SIGINT, signal.default_int_handler)

one = (np.random.default_rng(1).standard_normal((64, 8)) + 0j).astype(np.complex64)
sample = np.broadcast_to(one, (4000 * csvd._arguments.resolve_workers(WORKERS), 64, 8))  # read in place, stride 0
begin = time.perf_counter()
csvd.svd(sample, compute_uv=False, workers=WORKERS)
per_matrix = (time.perf_counter() - begin) / len(sample)
expected = 3.0
stack = np.broadcast_to(one, (int(expected / per_matrix), 64, 8))

timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
begin = time.perf_counter()
timer.start()
try:
    csvd.svd(stack, compute_uv=False, workers=WORKERS)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
elapsed = time.perf_counter() - begin
timer.join()
s = csvd.svd(one, compute_uv=False)
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "expected": expected,
                  "works_on": bool(np.allclose(s, np.linalg.svd(one.astype(complex), compute_uv=False), rtol=1e-5))}))
"""


@pytest.mark.parametrize("workers", sorted({1, -1}), ids=lambda w: f"workers_{w}")
def test_ctrl_c_interrupts_a_long_call(workers):
    result = run_child(INTERRUPT_CHILD.replace("WORKERS", str(workers)))
    assert result["outcome"] == "KeyboardInterrupt", result
    assert result["elapsed"] < result["expected"] / 2, result
    assert result["works_on"], result
