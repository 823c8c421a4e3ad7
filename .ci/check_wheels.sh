#!/usr/bin/env bash
# Installs each wheel given into a fresh virtual environment of the interpreter
# its tag names and uses it there (.ci/check_install.py), the way a user
# without a compiler would: NumPy comes from the index as a wheel, nanpunch
# from the wheel file alone (--no-index), with PATH holding only the venv's
# bin directory and CC/CXX set to /bin/false, so no build could run. The
# golden digests of the array inputs show the wheel gives the seeded results
# of a source build.
# WHEEL_PYTHON names the interpreter to use instead of the one the tag names.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/interpreters.sh
source .ci/interpreters.sh
[ $# -gt 0 ] && [ -f "$1" ] || { echo "usage: $0 WHEEL..." >&2; exit 2; }

failed=()
for wheel in "$@"; do
    wheel=$(realpath "$wheel")
    name=$(basename "$wheel")
    # nanpunch-VERSION-PYTAG-ABITAG-PLATFORM.whl
    pytag=$(echo "$name" | cut -d- -f3)
    python=${WHEEL_PYTHON:-}
    if [ -z "$python" ]; then
        case "$pytag" in
            pp39) need_pypy; python=$(command -v pypy3) ;;
            cp3*) python=$(interpreter "3.${pytag#cp3}") ;;
        esac
    fi
    if [ -z "$python" ]; then
        echo "== $name: no interpreter for $pytag" >&2
        failed+=("$name")
        continue
    fi
    # The oldest NumPy the package declares where it has a wheel, to show that a
    # build against NumPy 2 headers loads on NumPy 1.
    numpy=numpy
    [ "$pytag" = cp39 ] && numpy=numpy==1.21.6
    venv=$PWD/build/check-wheels/$pytag
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --only-binary :all: "$numpy"
    if (
        set -e
        export PATH="$venv/bin" CC=/bin/false CXX=/bin/false
        unset PYTHONPATH
        for compiler in cc c++ gcc g++ clang clang++; do
            if command -v "$compiler" >/dev/null; then
                echo "$compiler is reachable" >&2
                exit 1
            fi
        done
        python -m pip install -q --no-index --only-binary :all: "$wheel"
        cd "$venv"
        python "$OLDPWD/.ci/check_install.py"
        python -c "import numpy; print('   with NumPy', numpy.__version__)"
        python "$OLDPWD/.ci/check_digests.py"
    ); then
        echo "== $name: installed and working without a compiler"
    else
        echo "== $name: FAILED" >&2
        failed+=("$name")
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
