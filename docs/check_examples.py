"""Runs every Python example in docs/*.md and checks what it prints.

The blocks of one page run in order in one namespace, so a later block may use what an
earlier one defined. A line `print(...)  # text` must print `text` (where `...` in the text
stands for anything). Exits with 1 on the first failure. Used by `make docs`.
"""

import contextlib
import io
import re
import sys
import types
from pathlib import Path

DOCS = Path(__file__).resolve().parent
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
CHECKED_PRINT = re.compile(r"^(\s*)(print\(.*\))\s+# (.*)$")


def expect(printed, expected, where):
    pattern = ".*?".join(re.escape(part) for part in expected.strip().split("..."))
    if not re.fullmatch(pattern, printed.strip(), re.S):
        raise AssertionError(f"{where}: printed {printed.strip()!r}, the page says {expected!r}")


def instrument(code, where):
    lines = []
    for n, line in enumerate(code.splitlines(), 1):
        m = CHECKED_PRINT.match(line)
        if m:
            indent, call, expected = m.groups()
            lines.append(f"{indent}with __capture() as __out: {call}")
            lines.append(f"{indent}__expect(__out.getvalue(), {expected!r}, '{where}:{n}')")
        else:
            lines.append(line)
    return "\n".join(lines)


@contextlib.contextmanager
def capture():
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        yield buffer
    sys.stdout.write(buffer.getvalue())


def main():
    pages = sorted(DOCS.glob("*.md")) if len(sys.argv) < 2 else [Path(p) for p in sys.argv[1:]]
    total = 0
    for page in pages:
        # a module of its own, registered as __main__, so that functions defined by an
        # example can be found by multiprocessing in a forked worker
        page_module = types.ModuleType("__main__")
        page_module.__capture, page_module.__expect = capture, expect
        sys.modules["__main__"] = page_module
        namespace = page_module.__dict__
        for i, block in enumerate(BLOCK.findall(page.read_text()), 1):
            where = f"{page.name} example {i}"
            print(f"--- {where}")
            exec(compile(instrument(block, where), where, "exec"), namespace)
            total += 1
    print(f"{total} examples ran and printed what their pages say")


if __name__ == "__main__":
    main()
