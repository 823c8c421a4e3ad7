#!/usr/bin/env bash
# Builds and tests nanpunch under every CPython from 3.9 to 3.13 that pyenv
# (or PATH) provides, one virtual environment each (.venv-3.X), from the
# oldest supported NumPy and pandas on 3.9 to the newest on 3.13. Pass
# versions to choose (e.g. `.ci/pythons.sh 3.9 3.13`).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/interpreters.sh
source .ci/interpreters.sh
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.9 3.10 3.11 3.12 3.13)

# What each Python runs against (the build always uses NumPy 2 headers).
declare -A RUNTIME=(
    [3.9]="numpy==1.21.6 pandas==1.3.5"          # the declared floors
    [3.10]="numpy==1.24.4 pandas==1.5.3"         # the last pandas 1, on a NumPy of its time
    [3.11]="numpy>=2 pandas>=2,<3"               # NumPy 2 with the last pandas 2
    [3.12]="numpy pandas>=3"                     # pandas 3 without pyarrow
    [3.13]="numpy pandas>=3 pyarrow"             # the newest, Arrow-backed texts
)

failed=()
for v in "${versions[@]}"; do
    python=$(interpreter "$v")
    if [ -z "$python" ]; then
        echo "== Python $v: not available, skipped"
        continue
    fi
    start=$SECONDS
    venv=.venv-$v
    py=$venv/bin/python
    [ -x "$py" ] || "$python" -m venv "$venv"
    "$py" -m pip install -q --upgrade pip
    # Build against NumPy 2 as a wheel build would, then install what the run needs.
    "$py" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" pytest hypothesis
    "$py" -m pip install -q --no-build-isolation .
    # shellcheck disable=SC2086
    "$py" -m pip install -q ${RUNTIME[$v]}
    "$py" -c "import sys, numpy, pandas; print('== Python', sys.version.split()[0], 'NumPy', numpy.__version__, 'pandas', pandas.__version__)"
    if "$py" -m pytest -q -p no:cacheprovider; then
        echo "== Python $v passed in $((SECONDS - start)) s"
    else
        echo "== Python $v FAILED in $((SECONDS - start)) s"
        failed+=("$v")
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "failed on: ${failed[*]}"; exit 1; }
