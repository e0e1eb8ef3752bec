"""The shape that the distribution and a job keep: every package entered by
its face and no circle among them, the floors of get_data, one check of each
kind per job, and the bin edges computed alike in Python and in the module."""

from __future__ import annotations

import ast
import importlib
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import get_data
import smote
from cellgrid import bin_edges
from get_data import formats

PACKAGE = Path(get_data.__file__).parent
ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

# Bottom up; a module imports only from floors below its own.
FLOORS = [
    {"errors", "columns", "clock", "headroom", "uri"},
    {"formats", "sql", "condition", "arrow_columns"},
    {"record", "stamps"},
    {"csv_reading", "parquet_reading", "database", "example", "cleaning"},
    {"readers"},
    {"loading"},
    {"__init__"},
]
READERS = {"csv_reading", "parquet_reading", "database", "example", "readers", "stamps"}


def imports_of(name: str) -> set[str]:
    """The get_data modules that module ``name`` imports, lazily or not."""
    tree = ast.parse((PACKAGE / f"{name}.py").read_text())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level == 1:
                found |= {module} if module else {a.name for a in node.names}
            elif node.level == 0 and module.startswith("get_data"):
                found.add(module.partition(".")[2] or "__init__")
        elif isinstance(node, ast.Import):
            found |= {a.name.partition(".")[2] or "__init__" for a in node.names if a.name.startswith("get_data")}
    return found - {name}


def test_every_module_imports_only_from_the_floors_below():
    modules = {p.stem for p in PACKAGE.glob("*.py")}
    assert modules == set().union(*FLOORS), "a module is missing from the floors, or a floor names a module gone"
    floor = {m: i for i, ms in enumerate(FLOORS) for m in ms}
    wrong = [(m, i) for m in modules for i in imports_of(m) if floor[i] >= floor[m]]
    assert wrong == []


def test_the_record_knows_no_reader_and_the_readers_no_cleaning():
    def reached(name: str) -> set[str]:
        seen, todo = set(), [name]
        while todo:
            for i in imports_of(todo.pop()) - seen:
                seen.add(i)
                todo.append(i)
        return seen

    assert not reached("record") & READERS
    for reader in READERS:
        assert "cleaning" not in reached(reader), reader


# ---------------------------------------------------------------- the faces of the distribution

# Each package and the packages it may import, bottom up: an import outside
# these, or past a face, is refused, and so is a circle. The command's page
# sits above the command and may use its modules; the command reaches the
# page only through the page's face. cellgrid may not exist yet in a tree.
LAYERS = {
    "cellgrid": set(),
    "get_data": {"cellgrid"},
    "smote": {"get_data"},
    "grid_sampler": {"cellgrid", "get_data", "smote"},
    "grid_cluster": {"cellgrid", "get_data", "smote", "grid_sampler"},
    "smote_cli": {"cellgrid", "get_data", "smote", "grid_sampler", "grid_cluster", "smote_cli.serve"},
    "smote_cli.serve": {"cellgrid", "get_data", "smote", "grid_sampler", "grid_cluster", "smote_cli"},
}
# Above every package, using each through its face; the command has no face
# for them to keep (a benchmark drives its modules, as its tests do).
OUTSIDE = [ROOT / "bench", ROOT / "examples", *(p for p in (ROOT / "tests").glob("*.py")
                                                  if not p.name.startswith("test_"))]
OPEN_FACED = {"smote_cli"}


def package_of(module: str) -> str | None:
    """The package of ours that holds ``module`` (a dotted name), if any."""
    found = [p for p in LAYERS if module == p or module.startswith(p + ".")]
    return max(found, key=len) if found else None


def files_of(package: str) -> list[Path]:
    """The Python files of ``package``, without those of a package inside it."""
    folder = ROOT / package.replace(".", "/")
    inner = [ROOT / p.replace(".", "/") for p in LAYERS if p.startswith(package + ".")]
    return sorted(f for f in folder.rglob("*.py") if not any(f.is_relative_to(i) for i in inner))


def module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_in(path: Path, module: str | None) -> list[tuple[str, list[str]]]:
    """Every (module, names) that the file imports, lazily or not, relative
    imports made absolute (``module``: the file's own dotted name); names is
    empty for ``import X``. ``importlib.import_module("X")`` counts too."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    is_package = path.name == "__init__.py"
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            target = node.module or ""
            if node.level:
                assert module is not None, path
                base = module.split(".")
                base = base[: len(base) - node.level + (1 if is_package else 0)]
                target = ".".join(base + ([target] if target else []))
            found.append((target, [a.name for a in node.names]))
        elif isinstance(node, ast.Import):
            found += [(a.name, []) for a in node.names]
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "import_module"
              and node.args and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)):
            found.append((node.args[0].value, []))
    return found


def face_exports(package: str) -> set[str]:
    """What the face of ``package`` lists in ``__all__`` (a submodule listed there is re-exported on purpose)."""
    face = ROOT / package.replace(".", "/") / "__init__.py"
    if not face.exists():
        return set()
    for node in ast.parse(face.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return {e.value for e in getattr(node.value, "elts", []) if isinstance(e, ast.Constant)}
    return set()


def past_face(package: str, target: str, names: list[str]) -> bool:
    """Whether importing ``names`` from ``target`` (of ``package``) goes past the package's face."""
    if target != package:
        return True
    folder = ROOT / package.replace(".", "/")
    submodules = [n for n in names if (folder / f"{n}.py").exists() or (folder / n / "__init__.py").exists()]
    return any(n not in face_exports(package) for n in submodules)


def crossings(path: Path, own: str | None) -> list[tuple[str, str]]:
    """The imports of our packages by the file at ``path`` of package ``own``
    (None: code above every package), as (own, imported package); refused
    ones raise nothing here: see the checks."""
    module = module_name(path) if own is not None else None
    out = []
    for target, names in imports_in(path, module):
        package = package_of(target)
        if package is None or package == own:
            continue
        if own is not None and package == own.rpartition(".")[0] and own.startswith(package + "."):
            out.append((own, package))  # the page uses the command's modules
            continue
        if past_face(package, target, names) and not (own is None and package in OPEN_FACED):
            names_shown = f" ({', '.join(names)})" if names else ""
            out.append((own or str(path.relative_to(ROOT)), f"past the face: {target}{names_shown}"))
        else:
            out.append((own or str(path.relative_to(ROOT)), package))
    return out


def extension_imports() -> list[str]:
    """The modules of ours that the compiled module's C++ imports by name."""
    ours = "|".join(re.escape(p) for p in LAYERS if "." not in p and p != "smote")
    found = []
    for source in (ROOT / "src" / "smote").rglob("*.cpp"):
        found += re.findall(rf'"((?:{ours})(?:\.[\w.]+)?)"', source.read_text(encoding="utf-8"))
    return found


def package_graph() -> tuple[dict[str, set[str]], list[str]]:
    """The imports among the packages, and every refused crossing."""
    graph: dict[str, set[str]] = {p: set() for p in LAYERS}
    refused = []
    for own in LAYERS:
        if own == "smote":
            continue
        for path in files_of(own):
            for _, what in crossings(path, own):
                if what.startswith("past the face") or what not in LAYERS[own]:
                    refused.append(f"{path.relative_to(ROOT)}: {what}")
                else:
                    graph[own].add(what)
    for name in extension_imports():
        if name not in LAYERS["smote"]:
            refused.append(f"src/smote: imports {name}")
        else:
            graph["smote"].add(name)
    return graph, refused


def test_every_package_is_entered_by_its_face_and_only_from_above():
    graph, refused = package_graph()
    assert refused == []
    assert "get_data" in graph["smote"] and "get_data" in graph["smote_cli"]  # the scan sees the imports


def test_bench_examples_and_test_helpers_use_the_faces():
    refused = [f"{who}: {what}" for path in [f for d in OUTSIDE for f in ([d] if d.is_file() else d.rglob("*.py"))]
               for who, what in crossings(path, None) if what.startswith("past the face")]
    assert refused == []


def module_graph() -> dict[str, set[str]]:
    """Which module of ours imports which (a package's face stands for the
    package's ``__init__``); importing a module of another package runs that
    package's face first."""
    modules = {module_name(f): f for package in LAYERS for f in files_of(package)}
    graph: dict[str, set[str]] = {m: set() for m in modules}
    for module, path in modules.items():
        for target, names in imports_in(path, module):
            if package_of(target) is None:
                continue
            # A compiled module (known by its stub) imports nothing of ours.
            compiled = [n for n in names if (ROOT / target.replace(".", "/") / f"{n}.pyi").exists()]
            reached = [f"{target}.{n}" for n in names if f"{target}.{n}" in modules]
            if not reached and len(compiled) < len(names):
                reached = [target]
            own = package_of(module)
            for r in reached:
                if package_of(r) != own:  # the faces that Python runs on the way in
                    parts = r.split(".")
                    reached += [".".join(parts[:i]) for i in range(1, len(parts))]
            graph[module] |= {r for r in reached if r in modules and r != module}
    return graph


def test_the_modules_import_no_circle():
    graph = module_graph()
    assert graph["smote_cli.job"] and graph["get_data"]  # the scan sees the imports
    state: dict[str, int] = {}

    def visit(m: str, path: list[str]) -> None:
        state[m] = 1
        for n in sorted(graph[m]):
            assert state.get(n) != 1, " -> ".join([*path, n])
            if n not in state:
                visit(n, [*path, n])
        state[m] = 2

    for m in sorted(graph):
        if m not in state:
            visit(m, [m])


@pytest.mark.parametrize("source, refusal", [
    ("from get_data.uri import masked\n", "past the face: get_data.uri (masked)"),
    ("def f():\n    import get_data.sql\n", "past the face: get_data.sql"),
    ("from get_data import database\n", "past the face: get_data (database)"),
    ("import importlib\nimportlib.import_module('get_data.formats')\n", "past the face: get_data.formats"),
    ("from get_data import masked, load\n", "get_data"),
])
def test_the_scan_tells_a_face_from_an_import_past_it(tmp_path, monkeypatch, source, refusal):
    monkeypatch.setattr(sys.modules[__name__], "ROOT", tmp_path)
    for package in ("get_data", "grid_sampler"):
        (tmp_path / package).mkdir()
        (tmp_path / package / "__init__.py").write_text("__all__ = ['masked', 'load']\n")
    for module in ("uri", "sql", "database", "formats"):
        (tmp_path / "get_data" / f"{module}.py").write_text("")
    (tmp_path / "grid_sampler" / "x.py").write_text(source)
    assert crossings(tmp_path / "grid_sampler" / "x.py", "grid_sampler") == [("grid_sampler", refusal)]


# ---------------------------------------------------------------- one check of each kind per job


def test_one_job_checks_its_outputs_and_each_input_once(tmp_path, monkeypatch, capsys):
    from smote_cli import job, outputs

    distinct_calls, opened = [], []
    check_distinct, open_regular = outputs.check_distinct, formats.open_regular

    def counting_check(*args, **kwargs):
        distinct_calls.append(args)
        return check_distinct(*args, **kwargs)

    def counting_open(path, *args, **kwargs):
        opened.append(str(path))
        return open_regular(path, *args, **kwargs)

    monkeypatch.setattr(outputs, "check_distinct", counting_check)
    # Every module that took the check by name counts too (the readers are
    # loaded on a first read: loaded here first).
    importlib.import_module("get_data.csv_reading")
    importlib.import_module("get_data.parquet_reading")
    for module in [m for n, m in sys.modules.items() if n.split(".")[0] in ("get_data", "smote_cli")]:
        for attribute, value in vars(module).items():
            if value is open_regular:
                monkeypatch.setattr(module, attribute, counting_open)
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    monkeypatch.chdir(tmp_path)
    status = job.main([str(EXAMPLES / "job.json"), "--out", "out.csv", "--seed", "1"])
    assert status == 0, capsys.readouterr().err
    assert len(distinct_calls) == 1
    assert sorted(opened) == sorted([str(EXAMPLES / "job.json"), str(EXAMPLES / "export.csv")])


# ---------------------------------------------------------------- the bin edges


EDGE_CASES = [
    (430.11, 579.9, 20),
    (0.1, 0.7, 3),
    (0.1, 0.3, 10),
    (1 / 3, 2 / 3, 9),
    (-1e-3, 7e5, 13),
    (-1e15, 1e15 + 2.0, 17),
    (1e-300, 1e300, 7),
    (-5e-324, 5e-324, 3),
    (2.0**53, 2.0**53 + 8, 7),
    (-0.0, 1.0, 2),
]


@pytest.mark.parametrize("low, high, bins", EDGE_CASES)
def test_bin_edges_are_those_of_the_module(monkeypatch, low, high, bins):
    # Rows in the first and the last bin, and a second gridded point; the
    # edges returned are those of the first.
    values = np.array([low, low, high, high] * 5)
    matrix = np.column_stack([values, np.tile([0.0, 1.0], 10), np.zeros(20)])
    edges = smote.smote(matrix, [0, 1], [bins, 3], [high, 1.0], [low, 0.0])[1]
    assert edges == bin_edges(low, high, bins)
    assert all(type(e) is float for e in edges)

    monkeypatch.setattr(smote, "clean_clean_data", lambda info, clean: (matrix,))
    entry = {"pointId": "a", "max": repr(high), "min": repr(low), "number": str(bins), "LAY_CHECKED": True}
    result = smote.smote_data({"Train_Data": {"points": "a,b,c"}, "smote_config": [entry]})
    assert result["break_points"] == bin_edges(low, high, bins)

