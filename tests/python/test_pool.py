import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from interpreter import skip_under_sanitizer, under_sanitizer

# The parent uses the worker pool (blobs always grow on it, and the value
# passes of infinite GM samples scan on it), then forks; the child must get
# the same seeded results instead of hanging on the parent's pool.
FORK_RUN = textwrap.dedent(
    """
    import os, select, sys, warnings
    import numpy as np
    import nanpunch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    data = np.random.default_rng(0).normal(size=(3000, 30))
    data[0, 0] = np.inf  # an infinite spread: GM samples of column 0 are infinite

    def run():
        blobs = nanpunch.MNAR(mode="blob", n_blobs=5, random_seed=3)(data, 0.3)
        values = nanpunch.MNAR(mode="GM", variance=1.0, random_seed=4)(data, 0.3)
        return np.isnan(blobs).tobytes() + np.isnan(values).tobytes()

    parent = run()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        result = run()
        os.write(write, b"same" if result == parent else b"diff")
        os._exit(0)
    os.close(write)
    ready, _, _ = select.select([read], [], [], 120)
    print(os.read(read, 4).decode() if ready else "hung")
    os.waitpid(pid, 0)
    """
)


def test_pool_keeps_working_in_a_forked_child(run_with_threads):
    assert run_with_threads(FORK_RUN, "2").strip() == "same"


# A signal handler forks while the calling thread takes part in a parallel
# step (the rate's __float__ arms it, so that it forks from the call's own
# checkpoints): the workers running the step's chunks are not in the child.
# The child's call must end there, having finished its work or with an error
# for the lost step, never wait for them; the generator stays usable.
FORK_IN_STEP = textwrap.dedent(
    """
    import os, select, signal, sys, warnings
    import numpy as np
    import nanpunch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    data = np.random.default_rng(0).normal(size=(400_000, 32))
    small = np.random.default_rng(1).normal(size=(30, 4))
    make = lambda: nanpunch.{make}
    calling = sys._getframe()
    armed, forked = [], []
    read, write = os.pipe()

    class Rate:
        def __float__(self):
            armed.append(True)
            return 0.3

    def handler(signum, frame):
        if armed and not forked and frame is calling:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
            forked.append(os.fork())

    signal.signal(signal.SIGALRM, handler)
    generator = make()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        generator(data, Rate())
        outcome = "finished"
    except nanpunch.InternalError as error:
        outcome = "lost" if "lost" in str(error) else repr(error)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    if forked == [0]:
        usable = generator(small, 0.3).shape == small.shape
        os.write(write, f"{{outcome}} {{usable}}".encode())
        os._exit(0)
    ready, _, _ = select.select([read], [], [], 60)
    print(os.read(read, 200).decode() if ready else "hung", outcome)
    if forked:
        if not ready:
            os.kill(forked[0], signal.SIGKILL)
        os.waitpid(forked[0], 0)
    """
)


@pytest.mark.parametrize(
    "make",
    ["MNAR(variance=0.3, random_seed=1)", "MNAR(mode='blob', random_seed=1)"],
    ids=["MNAR-GM", "blob"],
)
def test_fork_inside_a_parallel_step_does_not_hang_the_child(run_with_threads, make):
    child_outcome, child_usable, parent_outcome = run_with_threads(
        FORK_IN_STEP.format(make=make), "4"
    ).split()
    assert child_outcome in ("finished", "lost")
    assert child_usable == "True"
    assert parent_outcome == "finished"


# The system refuses a thread: the pool keeps the workers it could start and
# the call gives the seeded result, neither hanging nor failing.
THREAD_LIMITED = textwrap.dedent(
    """
    import hashlib, resource, sys
    import numpy as np
    import nanpunch

    data = np.random.default_rng(0).normal(size=(3000, 40))
    if sys.argv[1] == "address-space":
        # Room for the call and a few thread stacks, not for 64.
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        limit = size * 1024 + (48 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = [nanpunch.MNAR(variance=0.3, random_seed=1)(data, 0.3),
           nanpunch.MNAR(mode="blob", random_seed=2)(data, 0.3),
           nanpunch.MAR(mode="MAX", random_seed=3)(data, 0.3)]
    print(hashlib.sha256(b"".join(np.isnan(o).tobytes() for o in out)).hexdigest())
    """
)

# Fails every pthread_create after the first THREADS_ALLOWED.
REFUSING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static int made;
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    const char *allowed = getenv("THREADS_ALLOWED");
    if (allowed && __atomic_add_fetch(&made, 1, __ATOMIC_RELAXED) > atoi(allowed)) return EAGAIN;
    return real(t, a, f, arg);
}
"""


@pytest.fixture(scope="module")
def serial_digest():
    return run_limited({"NANPUNCH_NUM_THREADS": "1"}, "plain")


def run_limited(env, how):
    done = subprocess.run(
        [sys.executable, "-c", THREAD_LIMITED, how],
        # NumPy's BLAS would ask for threads of its own at import.
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


@pytest.fixture(scope="module")
def refusing_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the pthread_create shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(REFUSING_SHIM)
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", "shim.so", "shim.c", "-ldl"], cwd=folder, check=True
    )
    return folder / "shim.so"


# The clock thread is the first one a call asks for, then the workers: with 0
# allowed even the clock is refused, with 2 the 3rd thread fails, with 7 the 8th.
@pytest.mark.skipif(under_sanitizer, reason="the sanitizer intercepts pthread_create itself")
@pytest.mark.parametrize(("allowed", "threads"), [("0", "4"), ("2", "8"), ("7", "64")])
def test_pool_keeps_the_threads_it_could_start(refusing_shim, serial_digest, allowed, threads):
    env = {"LD_PRELOAD": str(refusing_shim), "THREADS_ALLOWED": allowed}
    assert run_limited({**env, "NANPUNCH_NUM_THREADS": threads}, "plain") == serial_digest


@skip_under_sanitizer
def test_pool_under_an_address_space_limit(serial_digest):
    assert run_limited({"NANPUNCH_NUM_THREADS": "64"}, "address-space") == serial_digest
