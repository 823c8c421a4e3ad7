#!/usr/bin/env bash
# Builds nanpunch under Debian's PyPy (pypy3 and pypy3-dev, installed when
# missing) in .venv-pypy, with NumPy from its PyPy wheel, and runs the test
# suite there. pandas has no PyPy wheel, so the DataFrame tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/interpreters.sh
source .ci/interpreters.sh
venv=.venv-pypy
numpy=${PYPY_NUMPY:-numpy==2.0.2}

need_pypy
[ -x "$venv/bin/python" ] || pypy3 -m venv "$venv"
py="$venv/bin/python"
"$py" -m pip install -q --upgrade pip
"$py" -m pip install -q --only-binary numpy "$numpy" "scikit-build-core>=0.10" pytest hypothesis
"$py" -m pip install -q --no-build-isolation .
"$py" -c "import sys, numpy; print('PyPy', sys.pypy_version_info[:3], 'Python', sys.version_info[:3], 'NumPy', numpy.__version__)"
"$py" -m pytest -q -p no:cacheprovider "$@"
