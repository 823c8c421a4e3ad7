import textwrap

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
