# Finds the interpreters the project tests; sourced by the scripts of .ci/.

# The newest pyenv CPython of a version such as 3.12, else pythonX.Y on PATH;
# prints nothing when there is none.
interpreter() {
    local root found
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    found=$(ls -d "$root"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V | tail -n 1)
    [ -n "$found" ] || found=$(command -v "python$1" || true)
    echo "$found"
}

# Debian's PyPy 3.9 with its headers, installed when missing.
need_pypy() {
    if ! command -v pypy3 >/dev/null || [ ! -f /usr/include/pypy3.9/Python.h ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q pypy3 pypy3-dev
    fi
}
