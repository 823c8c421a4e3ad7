# Two entry points: `make demo` and `make test`. Both create .venv, build and
# install the package into it, then run the demo or the test suites.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src colcodec -name '*.cpp' -o -name '*.hpp') $(wildcard stubs/*/*.pyi) CMakeLists.txt pyproject.toml

.PHONY: demo test core-test pytest install bench lint format asan clean \
	test-pypy test-pythons wheel check-dist

$(VENV)/.created:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
	touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation ".[test,typing,demo]"
	touch $@

install: $(VENV)/.installed

demo: install
	$(PY) examples/quickstart.py

core-test: $(VENV)/.created
	$(VENV)/bin/cmake --preset core -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	$(VENV)/bin/cmake --build build/core
	./build/core/core_tests

pytest: install
	$(PY) -m pytest

test: core-test pytest

bench: install
	$(PY) bench/bench_calls.py
	$(PY) bench/memory_flat.py

lint:
	$(PY) -m pip install -q ruff clang-format
	$(VENV)/bin/ruff check . && $(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(shell find src colcodec tests/cpp -name '*.cpp' -o -name '*.hpp')

format:
	$(PY) -m pip install -q ruff clang-format
	$(VENV)/bin/ruff format . && $(VENV)/bin/ruff check --fix .
	$(VENV)/bin/clang-format -i $(shell find src colcodec tests/cpp -name '*.cpp' -o -name '*.hpp')

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: $(VENV)/.created
	CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS='-fsanitize=address,undefined -fno-omit-frame-pointer'" \
	  $(PY) -m pip install -q --no-build-isolation ".[test]"
	rm -f $(VENV)/.installed
	ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(PY) -m pytest -x -p no:cacheprovider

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

# Installs the sdist into a fresh virtual environment and uses it there.
check-dist: $(VENV)/.created
	$(PY) -m pip install -q build
	rm -rf build/check-dist build/sdist
	$(PY) -m build --sdist -o build/sdist .
	$(PYTHON) -m venv build/check-dist
	build/check-dist/bin/python -m pip install -q build/sdist/nanpunch-*.tar.gz
	cd build && check-dist/bin/python ../.ci/check_install.py

clean:
	rm -rf build dist $(VENV) .venv-pypy .venv-3.*
