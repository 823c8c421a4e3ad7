# Two entry points: `make demo` and `make test`. Both create .venv, build and
# install the package into it, then run the demo or the test suites.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src colcodec -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml

.PHONY: demo test core-test pytest install bench figures docs lint format asan clean

$(VENV)/.created:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
	touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation ".[test,demo]"
	touch $@

install: $(VENV)/.installed

# A first `make demo` creates the environment and compiles the C++ core (a minute or two);
# the steps say so, since pip itself is quiet.
demo:
	@echo "demo 1/3: Python environment in $(VENV) (first run only)"
	@$(MAKE) --no-print-directory $(VENV)/.created
	@echo "demo 2/3: compiling nanpunch and installing it with pandas, scikit-learn, matplotlib (about 1.5 minutes on a first run)"
	@$(MAKE) --no-print-directory install
	@echo "demo 3/3: running examples/quickstart.py"
	@$(PY) examples/quickstart.py

core-test: $(VENV)/.created
	$(VENV)/bin/cmake --preset core -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	$(VENV)/bin/cmake --build build/core
	./build/core/core_tests

pytest: install
	$(PY) -m pytest

test: core-test pytest

# One table: every mode against NumPy floors, each case in a capped subprocess.
# BENCH_ARGS="--quick" runs the 100k-row tables only; "--cap 30" lowers the cap.
bench: install
	$(PY) bench/bench_table.py $(BENCH_ARGS)

# The gallery of docs/: one figure per mechanism and docs/gallery.md.
figures: install
	$(PY) docs/figures.py

# The gallery, then every example in docs/*.md run and its printed output checked.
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

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: $(VENV)/.created
	CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS='-fsanitize=address,undefined -fno-omit-frame-pointer'" \
	  $(PY) -m pip install -q --no-build-isolation ".[test]"
	rm -f $(VENV)/.installed
	ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(PY) -m pytest -x -p no:cacheprovider

clean:
	rm -rf build $(VENV)
