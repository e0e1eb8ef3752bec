"""Runs the smote module's self-test by loading it as the main module.

``python -m smote`` cannot do this: runpy asks the loader of an extension
module for a code object and gives up. Instead this launcher does what an
embedding launcher does: it calls the exported entry ``smote_load_as_main``
of the extension's shared library, which marks the next load, and then
imports the module. That load runs with ``__name__`` set to ``"__main__"``,
so the module's self-test runs the example job and prints one line.
"""

from __future__ import annotations

import ctypes
import importlib
import importlib.util
import sys


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args:
        print("usage: smote-selftest", file=sys.stderr)
        return 2
    if "smote" in sys.modules:
        print("smote-selftest: smote is already loaded in this process", file=sys.stderr)
        return 2
    spec = importlib.util.find_spec("smote")
    if spec is None or not spec.origin:
        print("smote-selftest: the smote extension module is not installed", file=sys.stderr)
        return 2
    # PyDLL keeps the interpreter lock held during the call; the library
    # handle is the one that the import below gets again.
    library = ctypes.PyDLL(spec.origin)
    library.smote_load_as_main.restype = None
    library.smote_load_as_main()
    importlib.import_module("smote")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
