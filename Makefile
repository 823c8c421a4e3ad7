# Two entry points: `make demo` and `make test`. Both create .venv, build and
# install the package into it, then run the demo or the test suites.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src colcodec -name '*.cpp' -o -name '*.hpp') $(wildcard stubs/*/*.pyi) CMakeLists.txt pyproject.toml

.PHONY: demo test core-test pytest install bench figures docs lint format asan fuzz libm-rounding clean \
	test-pypy test-pythons wheel wheels check-wheels check-dist

$(VENV)/.created:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
	touch $@

# WERROR=1 (CI) turns every warning in the project's own code into an error.
WERROR ?=
WERROR_CMAKE := -DNANPUNCH_WERROR=$(if $(WERROR),ON,OFF)

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	CMAKE_ARGS="$(WERROR_CMAKE)" $(PY) -m pip install -q --no-build-isolation ".[test,typing,demo]"
	touch $@

install: $(VENV)/.installed

# A first `make demo` creates the environment and compiles the C++ core (1.5 to 3 minutes);
# the steps say so, since pip itself is quiet.
demo:
	@echo "demo 1/3: Python environment in $(VENV) (first run only)"
	@$(MAKE) --no-print-directory $(VENV)/.created
	@echo "demo 2/3: compiling nanpunch and installing it with pandas, scikit-learn, matplotlib (1.5 to 3 minutes on a first run)"
	@$(MAKE) --no-print-directory install
	@echo "demo 3/3: running examples/quickstart.py"
	@$(PY) examples/quickstart.py

core-test: $(VENV)/.created
	$(VENV)/bin/cmake --preset core -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  $(WERROR_CMAKE) >/dev/null
	$(VENV)/bin/cmake --build build/core
	./build/core/core_tests

pytest: install
	$(PY) -m pytest

test: core-test pytest

# One table: every mode against NumPy floors, each case in a capped subprocess.
# BENCH_ARGS="--quick" runs the 100k-row tables only; "--cap 30" lowers the cap.
# Last, BLOCK's tries on data holding NaN (bench/patterns_bench.cpp, built in
# build/bench): tries and attempts per call, nanoseconds per try and the floor
# of a try (its four draws alone), at 100k and 1M x 10 with 1 % NaN and on a
# 100 x 100 half-NaN table at rate 0.6. Then every mode on 1M and 10M rows x 10
# (bench/large_tables.py: seconds, growth, peak memory over the input, all
# processors); LARGE_ARGS="--huge" adds 100M rows (an 8 GB table, about 5 minutes).
bench: install
	$(PY) bench/bench_table.py $(BENCH_ARGS)
	$(PY) bench/large_tables.py $(LARGE_ARGS)
	$(PY) bench/threads.py
	$(VENV)/bin/cmake --preset bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	$(VENV)/bin/cmake --build build/bench --target patterns_bench >/dev/null
	./build/bench/patterns_bench 100000 10 1 0.2 0.5 0.5 1000000 10 1 0.2 0.5 0.5 \
	  100 100 50 0.6 0.5 0.5

# The pictures of docs/: the gallery (one figure per mechanism, docs/gallery.md) and the
# guide to choosing a mechanism (docs/choosing.md; about two minutes, most of it imputing).
figures: install
	$(PY) docs/figures.py
	$(PY) docs/choosing.py

# The pictures, then every example in docs/*.md run and its printed output checked.
docs: figures
	$(PY) docs/check_examples.py

lint:
	$(PY) -m pip install -q ruff clang-format
	$(VENV)/bin/ruff check . && $(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(shell find src colcodec tests/cpp -name '*.cpp' -o -name '*.hpp')

format:
	$(PY) -m pip install -q ruff clang-format
	$(VENV)/bin/ruff format . && $(VENV)/bin/ruff check --fix .
	$(VENV)/bin/clang-format -i $(shell find src colcodec tests/cpp -name '*.cpp' -o -name '*.hpp')

# The C++ core tests and the pytest suite under AddressSanitizer and
# UndefinedBehaviorSanitizer: a Debug build (-g -O1, assertions on) in its own
# venv and build directories, so that .venv keeps the normal Release build.
# Any report ends the run (halt_on_error; UB checks do not recover). Leaks are
# checked in the core tests only: the interpreter keeps memory until exit.
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
SANITIZE_CMAKE := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG='-g -O1' -DNANPUNCH_SANITIZE=ON
ASAN_COMMON := halt_on_error=1:abort_on_error=1
SANITIZE_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(ASAN_VENV)/.created:
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
	touch $@

asan: $(ASAN_VENV)/.created
	$(ASAN_VENV)/bin/cmake -S . -B build/asan-core -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(ASAN_VENV))/bin/ninja \
	  -DNANPUNCH_BUILD_MODULE=OFF -DNANPUNCH_BUILD_TESTS=ON $(SANITIZE_CMAKE) >/dev/null
	$(ASAN_VENV)/bin/cmake --build build/asan-core
	$(SANITIZE_ENV) ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=1 ./build/asan-core/core_tests
	CMAKE_ARGS="$(SANITIZE_CMAKE)" $(ASAN_PY) -m pip install -q --no-build-isolation \
	  --config-settings=cmake.build-type=Debug --config-settings=build-dir=build/asan ".[test]"
	grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$$' build/asan/CMakeCache.txt
	$(SANITIZE_ENV) ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=0 PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(ASAN_PY) -m pytest -x -q -p no:cacheprovider

# How often the C library's log and cos round differently from the correct
# result on the Gaussian draws' arguments (see README, Reproducibility).
LIBM_ARGUMENTS ?= 10000000
libm-rounding:
	mkdir -p build
	g++ -std=c++20 -O2 -ffp-contract=off bench/libm_rounding.cpp -o build/libm_rounding -lquadmath
	./build/libm_rounding $(LIBM_ARGUMENTS)

# The hostile-input fuzzer with fresh examples for FUZZ_SECONDS (default 10 min).
FUZZ_SECONDS ?= 600
fuzz: install
	FUZZ_SECONDS=$(FUZZ_SECONDS) HYPOTHESIS_PROFILE=fuzz \
	  $(PY) -m pytest tests/python/test_fuzz.py -k fuzz_for_a_while -x -q -p no:cacheprovider

# The suite under Debian's PyPy 3.9 (installed when missing), in .venv-pypy.
test-pypy:
	nice .ci/pypy.sh

# Build and test under each CPython 3.9 to 3.13 found (pyenv), .venv-3.X each;
# `make test-pythons PYTHONS="3.9 3.13"` picks some.
PYTHONS ?=
test-pythons:
	nice .ci/pythons.sh $(PYTHONS)

# dist/: the sdist and a wheel built from it.
wheel: $(VENV)/.created
	$(PY) -m pip install -q build
	rm -rf dist
	$(PY) -m build -o dist .

# dist/: the sdist and, built from it, a manylinux wheel for every interpreter
# the project tests (CPython 3.9 to 3.13 from pyenv, PyPy 3.9), repaired by
# auditwheel; `make wheels WHEELS="3.9 pypy3.9"` picks some. Not part of CI: the
# builds take longer than CI can spare.
WHEELS ?=
wheels:
	nice .ci/wheels.sh $(WHEELS)

# Installs every wheel of dist/ into a fresh virtual environment of its own
# interpreter, with no compiler reachable, and uses it there.
check-wheels:
	.ci/check_wheels.sh dist/*.whl

# Installs the sdist into a fresh virtual environment and uses it there.
check-dist: $(VENV)/.created
	$(PY) -m pip install -q build
	rm -rf build/check-dist build/sdist
	$(PY) -m build --sdist -o build/sdist .
	$(PYTHON) -m venv build/check-dist
	build/check-dist/bin/python -m pip install -q build/sdist/nanpunch-*.tar.gz
	cd build && check-dist/bin/python ../.ci/check_install.py

clean:
	rm -rf build dist $(VENV) $(ASAN_VENV) .venv-pypy .venv-3.*
