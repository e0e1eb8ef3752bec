"""The module object: loading, the names it binds, and argument binding."""

from __future__ import annotations

import bisect
import builtins
import collections
import functools
import importlib.util
import inspect
import itertools
import json
import operator
import pydoc
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import smote
from conftest import LOADED_NAMES, table, unit_cells

A, B, C, D, E, F = (object() for _ in range(6))

# --------------------------------------------------------------- argument binding

SMOTE_AT_LEAST = "smote() takes at least 3 positional arguments ({} given)"
SMOTE_AT_MOST = "smote() takes at most 5 positional arguments ({} given)"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, SMOTE_AT_LEAST.format(0)),
        ((A,), {}, SMOTE_AT_LEAST.format(1)),
        ((A, B), {}, SMOTE_AT_LEAST.format(2)),
        ((A, B), {"max_value": D}, SMOTE_AT_LEAST.format(2)),
        ((A, B, C, D, E, F), {}, SMOTE_AT_MOST.format(6)),
        ((A, B, C, D, E, F), {"x": A}, SMOTE_AT_MOST.format(6)),
        ((A, B, C, D, E, F, A), {"bogus": A}, SMOTE_AT_MOST.format(7)),
        # a missing required parameter is reported by its position ...
        ((), {"smote_index": B, "smote_num": C}, SMOTE_AT_LEAST.format(0)),
        ((), {"x": A, "smote_num": C}, SMOTE_AT_LEAST.format(1)),
        ((), {"x": A, "smote_index": B}, SMOTE_AT_LEAST.format(2)),
        # ... and found before a repeated, unknown or non-string keyword
        ((A,), {"smote_num": C, "x": D}, SMOTE_AT_LEAST.format(1)),
        ((A, B), {"bogus": C}, SMOTE_AT_LEAST.format(2)),
        ((), {"bogus": A}, SMOTE_AT_LEAST.format(0)),
        ((A, B, C), {"x": D}, "smote() got multiple values for keyword argument 'x'"),
        ((A, B, C, D), {"max_value": D}, "smote() got multiple values for keyword argument 'max_value'"),
        ((A, B), {"smote_num": C, "smote_index": D}, "smote() got multiple values for keyword argument 'smote_index'"),
        ((A, B, C), {"bogus": D}, "smote() got an unexpected keyword argument 'bogus'"),
        ((), {"x": A, "smote_index": B, "smote_num": C, "X": D}, "smote() got an unexpected keyword argument 'X'"),
        ((A, B, C), {1: D}, "smote() keywords must be strings"),
        # keywords are checked in the order given
        ((A, B, C), {"bogus": D, 1: E}, "smote() got an unexpected keyword argument 'bogus'"),
        ((A, B, C), {1: E, "bogus": D}, "smote() keywords must be strings"),
        ((A, B, C), {"min_value": E, "x": D}, "smote() got multiple values for keyword argument 'x'"),
    ],
)
def test_smote_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        smote.smote(*args, **kwargs)
    assert str(caught.value) == message


def test_non_string_keyword_reaches_smote_binding():
    # Both functions take a keyword dict, so the interpreter hands such a
    # dict over unchecked and the message is the module's own.
    with pytest.raises(TypeError) as caught:
        smote.smote(**{1: 2})
    assert str(caught.value) == SMOTE_AT_LEAST.format(0)
    with pytest.raises(TypeError) as caught:
        smote.smote(x=A, smote_index=B, smote_num=C, **{1: 2})
    assert str(caught.value) == "smote() keywords must be strings"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "smote_data() takes exactly one argument (0 given)"),
        ((A, B), {}, "smote_data() takes exactly one argument (2 given)"),
        ((A, B, C), {}, "smote_data() takes exactly one argument (3 given)"),
        ((), {"info": A}, "smote_data() takes no keyword arguments"),
        ((A,), {"info": A}, "smote_data() takes no keyword arguments"),
        ((A, B), {"x": A}, "smote_data() takes no keyword arguments"),
        ((), {1: 2}, "smote_data() takes no keyword arguments"),
    ],
)
def test_smote_data_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        smote.smote_data(*args, **kwargs)
    assert str(caught.value) == message


def test_smote_data_accepts_an_empty_keyword_mapping(monkeypatch):
    seen = []

    def fake_clean(info, clean):
        seen.append(info)
        raise LookupError("stop here")

    monkeypatch.setattr(smote, "clean_clean_data", fake_clean)
    with pytest.raises(LookupError, match="stop here"):
        smote.smote_data(A, **{})
    assert seen == [A]


class _Stop(Exception):
    pass


class _Value:
    """A row's gridded selection that records the bounds it is compared with."""

    def __init__(self, log):
        self.log = log

    def __ge__(self, other):  # reflected from `min_value <= v`
        self.log.append(("min", other))
        return True

    def __le__(self, other):
        self.log.append(("max", other))
        raise _Stop


class _Row:
    def __init__(self, log):
        self.log = log

    def __getitem__(self, key):
        self.log.append(("index", key))
        return _Value(self.log)


@pytest.mark.parametrize(
    "args, kwargs, expect_max, expect_min",
    [
        ((B, C, D, E), {}, D, E),
        ((B, C, D), {"min_value": E}, D, E),
        ((), {"smote_num": C, "smote_index": B, "min_value": E, "max_value": D}, D, E),
    ],
)
def test_smote_binds_arguments_unchanged(args, kwargs, expect_max, expect_min):
    log = []
    rows = [_Row(log)]
    if "smote_index" in kwargs:
        kwargs = dict(kwargs, x=rows)
        call_args = ()
    else:
        call_args = (rows, *args)
    with pytest.raises(_Stop):
        smote.smote(*call_args, **kwargs)
    assert log[0] == ("index", B)
    assert log[0][1] is B
    assert log[1][1] is expect_min
    assert log[2][1] is expect_max


@pytest.mark.parametrize(
    "extra, kwargs, missing",
    [((), {"min_value": E}, "max_value"), ((), {"max_value": D}, "min_value"), ((D,), {}, "min_value")],
)
def test_smote_binds_a_lone_bound_to_its_own_name(extra, kwargs, missing):
    # The other bound keeps its default None, which the call names before
    # any row is looked at.
    log = []
    with pytest.raises(TypeError, match=f"^smote\\(\\) {missing} is None but"):
        smote.smote([_Row(log)], B, C, *extra, **kwargs)
    assert log == []


# ------------------------------------------------------------- function objects


@pytest.mark.parametrize("name,signature", [
    ("smote", "(x, smote_index, smote_num, max_value=None, min_value=None)"),
    ("smote_data", "(info, /)"),
])
def test_function_identity(name, signature):
    fn = getattr(smote, name)
    assert callable(fn)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "smote"
    assert fn.__self__ is None
    assert fn.__doc__ is None
    # The parameters show in help() and IDEs all the same.
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert pydoc.render_doc(fn, renderer=pydoc.plaintext).splitlines()[2] == name + signature


def test_module_identity():
    assert smote.__name__ == "smote"
    assert smote.__doc__ == "smote"
    assert sys.modules["smote"] is smote


def test_second_init_call_returns_the_loaded_module(run_python):
    done = run_python(
        """
        import ctypes, sys
        import smote
        smote.marker = "kept"
        smote.np = "rebound"
        init = ctypes.PyDLL(smote.__file__).PyInit_smote
        init.restype = ctypes.py_object
        before = sys.getrefcount(smote)
        again = init()
        assert again is smote, again
        del again
        for _ in range(50):
            init()
        assert sys.getrefcount(smote) == before, (sys.getrefcount(smote), before)
        assert smote.marker == "kept" and smote.np == "rebound"
        print("ok")
        """
    )
    assert done.stdout == "ok\n"


# ---------------------------------------------------------------- the namespace

def test_ordinary_import_namespace(run_python):
    done = run_python(
        """
        import json, sys, types
        plain = set(vars(types.ModuleType("plain"))) | {"__file__", "__builtins__"}
        import smote
        names = [k for k in vars(smote) if k not in plain]
        import bisect, builtins, collections, functools, itertools, operator
        import numpy, sklearn.cluster, imblearn.over_sampling, get_data
        same = {
            "np": numpy,
            "bisect": bisect.bisect,
            "reduce": functools.reduce,
            "Counter": collections.Counter,
            "itemgetter": operator.itemgetter,
            "KMeans": sklearn.cluster.KMeans,
            "product": itertools.product,
            "repeat": itertools.repeat,
            "clean_clean_data": get_data.clean_clean_data,
            "SMOTE": imblearn.over_sampling.SMOTE,
        }
        wrong = [k for k, v in same.items() if getattr(smote, k) is not v]
        sys.stderr.write(json.dumps({
            "names": names,
            "wrong": wrong,
            "builtins": smote.__builtins__ is builtins,
            "test": [type(smote.__test__).__name__, len(smote.__test__)],
            "name": smote.__name__,
        }))
        """
    )
    assert done.stdout == ""
    seen = json.loads(done.stderr)
    assert seen["names"] == LOADED_NAMES
    assert seen["wrong"] == []
    assert seen["builtins"] is True
    assert seen["test"] == ["dict", 0]
    assert seen["name"] == "smote"


def test_test_dict_is_a_new_dict_per_module():
    assert smote.__test__ == {}
    assert type(smote.__test__) is dict


def test_module_is_entered_before_the_imports(run_python, fake_get_data):
    where = fake_get_data(
        """
        import smote as seen_while_loading
        names_then = [k for k in vars(seen_while_loading) if not k.startswith("__")]
        def clean_clean_data(info, clean):
            return (None,)
        """
    )
    done = run_python(
        """
        import smote, get_data
        assert get_data.seen_while_loading is smote
        print(get_data.names_then)
        """,
        path_first=[where],
    )
    assert done.stdout == str(["np", "bisect", "reduce", "Counter", "itemgetter", "KMeans", "product", "repeat"]) + "\n"


def test_imports_from_several_threads_wait_for_the_load(run_python):
    # The module is in sys.modules while it loads; a second importing thread
    # must wait for the load, not take the half-made module.
    done = run_python(
        """
        import threading
        errors = []
        start = threading.Barrier(8)
        def load():
            start.wait()
            try:
                import smote
                smote.smote, smote.smote_data
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=load) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        import smote
        print(errors, smote.__spec__.name, smote.__spec__._initializing)
        """
    )
    assert done.stdout == "[] smote False\n"


@pytest.mark.parametrize(
    "get_data_source, error",
    [
        ("def clean_data(info, clean):\n    return (None,)\n",
         "ImportError: cannot import name clean_clean_data"),
        ("def __getattr__(name):\n"
         "    if name == 'clean_clean_data':\n"
         "        raise RuntimeError('source unavailable: ' + name)\n"
         "    raise AttributeError(name)\n",
         "RuntimeError: source unavailable: clean_clean_data"),
        ("raise OSError('no plant')\n", "OSError: no plant"),
    ],
    ids=["name missing", "fetch fails", "module fails"],
)
def test_failed_import_of_the_sibling_module(run_python, fake_get_data, get_data_source, error):
    where = fake_get_data(get_data_source)
    done = run_python(
        """
        import sys
        try:
            import smote
        except BaseException as e:
            print(f"{type(e).__name__}: {e}")
        print("smote" in sys.modules)
        """,
        path_first=[where],
    )
    assert done.stdout == f"{error}\nFalse\n"


def test_missing_sibling_module(run_python):
    done = run_python(
        """
        import sys
        sys.modules["get_data"] = None
        try:
            import smote
        except ImportError as e:
            print(type(e).__name__, e.name)
        print("smote" in sys.modules)
        """
    )
    assert done.stdout == "ModuleNotFoundError get_data\nFalse\n"


def test_load_succeeds_after_a_failed_load(run_python, fake_get_data):
    where = fake_get_data("")
    done = run_python(
        """
        import sys
        try:
            import smote
        except ImportError as e:
            print(e)
        import get_data
        def clean_clean_data(info, clean):
            return (None,)
        get_data.clean_clean_data = clean_clean_data
        import smote
        assert smote.clean_clean_data is clean_clean_data
        assert sys.modules["smote"] is smote
        assert list(smote.__test__) == []
        try:
            smote.smote(1, 2)
        except TypeError as e:
            print(e)
        """,
        path_first=[where],
    )
    assert done.stdout == (
        "cannot import name clean_clean_data\n"
        "smote() takes at least 3 positional arguments (2 given)\n"
    )


@pytest.mark.parametrize("name", ["filter", "range", "sorted", "zip"])
def test_missing_builtin_fails_the_load(run_python, name):
    done = run_python(
        f"""
        import builtins, sys
        import numpy, sklearn.cluster, imblearn.over_sampling, get_data
        kept = builtins.{name}
        del builtins.{name}
        try:
            import smote
        except NameError as e:
            message = str(e)
        builtins.{name} = kept
        print(message)
        print("smote" in sys.modules)
        """
    )
    assert done.stdout == f"name '{name}' is not defined\nFalse\n"


def test_functions_of_a_failed_load_do_not_crash(run_python, fake_get_data):
    # A sibling module that imports smote while smote is loading keeps the
    # half-made module; when the load then fails in its self-test, calling
    # the functions left in it must raise, not bring the process down.
    where = fake_get_data(
        """
        import smote as partial
        def clean_clean_data(info, clean):
            raise RuntimeError("no plant")
        """
    )
    done = run_python(
        """
        import sys
        import smote_cli.selftest as selftest
        try:
            selftest.main([])
        except RuntimeError as e:
            print(e)
        import get_data
        for call in (lambda: get_data.partial.smote_data({}),
                     lambda: get_data.partial.smote([], [0], [1], [1.0], [0.0])):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
        print("alive")
        """,
        path_first=[where],
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "no plant"
    assert done.stdout.splitlines()[-1] == "alive"


# ------------------------------------------------- lookups at the time of use

def _call_smote(*args):
    """Calls smote(); calls made by the extension itself have this frame on top."""
    return smote.smote(*args)


@pytest.mark.parametrize("name", ["filter", "range", "sorted", "zip"])
def test_builtins_are_fixed_at_load(monkeypatch, sampler, name):
    original = getattr(builtins, name)
    direct = []

    def stand_in(*args, **kwargs):
        if sys._getframe(1).f_code is _call_smote.__code__:
            direct.append(args)
        return original(*args, **kwargs)

    x = table(unit_cells([1] * 12 + [2] * 10 + [3]) + [9.0])
    with monkeypatch.context() as m:
        m.setattr(builtins, name, stand_in)
        result = _call_smote(x, [1], [3], [3.0], [0.0])
    assert direct == []
    assert result[2:] == ([12, 12, 1], [12, 10, 1])


class _Recorder:
    """Delegates to ``target`` and records each call's arguments."""

    def __init__(self, target):
        self.target = target
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.target(*args, **kwargs)


class _AttributeRecorder:
    def __init__(self, target):
        self.target = target
        self.fetched = []

    def __getattr__(self, name):
        self.fetched.append(name)
        return getattr(self.target, name)


def test_numpy_is_looked_up_at_each_use(monkeypatch, sampler):
    x = table(unit_cells([1] * 10 + [2] * 12) + [-1.0])
    proxy = _AttributeRecorder(np)
    monkeypatch.setattr(smote, "np", proxy)
    smote.smote(x, [1], [2], [2.0], [0.0])
    assert proxy.fetched == ["array", "array", "zeros", "vstack"]

    proxy.fetched.clear()
    smote.smote(x[:-1], [1], [2])
    assert proxy.fetched == ["array", "array", "max", "min", "zeros"]


def test_standard_helpers_are_looked_up_at_each_use(monkeypatch, sampler):
    x = table([0.5, 1.0, 2.0, 1.5, 0.25])
    spies = {}
    for name, target in [
        ("bisect", bisect.bisect),
        ("Counter", collections.Counter),
        ("itemgetter", operator.itemgetter),
        ("product", itertools.product),
        ("reduce", functools.reduce),
    ]:
        spies[name] = _Recorder(target)
        monkeypatch.setattr(smote, name, spies[name])

    result = smote.smote(x, [1], [2], [2.0], [0.0])
    assert result[2:] == ([2, 3], [2, 3])

    # one bisect per value below the bound, one per row for its cell
    assert len(spies["bisect"].calls) == 4 + 5
    assert len(spies["Counter"].calls) == 2
    assert [c[0] for c in spies["itemgetter"].calls] == [(0,), (0,)]
    (product_args, product_kwargs), = spies["product"].calls
    assert product_args == (range(1, 3),) and product_kwargs == {}
    assert spies["reduce"].calls == []  # one point: no product of bin counts

    smote_num = [2, 3]
    smote.smote(table([0.5, 2.5, 1.5, 0.5], columns=4, at=1), [1, 1], smote_num, [2.0, 2.0], [0.0, 0.0])
    (reduce_args, reduce_kwargs), = spies["reduce"].calls
    multiply, numbers = reduce_args
    assert numbers is smote_num and reduce_kwargs == {}
    assert multiply(6, 7) == 42 and multiply("ab", 2) == "abab"
    assert spies["product"].calls[-1][0] == (range(1, 3), range(1, 4))


def test_sampler_is_looked_up_at_each_use(monkeypatch):
    x = table(unit_cells([1] * 10 + [2] * 12))
    made = []

    class First:
        def __init__(self, **kwargs):
            made.append("first")

        def fit_resample(self, X, y):
            return X, y.ravel()

    class Second(First):
        def __init__(self, **kwargs):
            made.append("second")

    monkeypatch.setattr(smote, "SMOTE", First)
    smote.smote(x, [1], [2], [2.0], [0.0])
    monkeypatch.setattr(smote, "SMOTE", Second)
    smote.smote(x, [1], [2], [2.0], [0.0])
    assert made == ["first", "second"]


def test_a_removed_global_is_taken_from_builtins(monkeypatch, sampler):
    # Globals are looked up in the namespace first, then in the builtins.
    monkeypatch.delattr(smote, "Counter")
    monkeypatch.setattr(builtins, "Counter", collections.Counter, raising=False)
    x = table(unit_cells([1] * 10 + [2] * 12))
    assert smote.smote(x, [1], [2], [2.0], [0.0])[2:] == ([12, 12], [10, 12])
    monkeypatch.delattr(builtins, "Counter")
    with pytest.raises(NameError) as caught:
        smote.smote(x, [1], [2], [2.0], [0.0])
    assert str(caught.value) == "name 'Counter' is not defined"


def test_job_globals_are_looked_up_at_each_use(monkeypatch, example_record):
    order = []

    def clean(info, flag):
        order.append("clean")
        return (np.zeros((1, 13)),)

    def balance(*args):
        order.append("smote")
        return ("matrix", "edges", "after", "before")

    monkeypatch.setattr(smote, "clean_clean_data", clean)
    monkeypatch.setattr(smote, "smote", balance)
    assert smote.smote_data(example_record) == {
        "original_data_num": "before",
        "smote_data_num": "after",
        "break_points": "edges",
    }
    assert order == ["clean", "smote"]


# ------------------------------------------------------------------ the guard

# A probe built from the module's own guard header: each function throws
# what its argument names, under the guard or with the interpreter lock
# released, so the mapping is seen from Python without a hook in the module.
_GUARD_PROBE = r"""
#include "guard.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

void throw_named(const char* kind) {
    if (std::strcmp(kind, "bad_alloc") == 0) throw std::bad_alloc();
    if (std::strcmp(kind, "runtime_error") == 0) throw std::runtime_error("no cell");
    if (std::strcmp(kind, "int") == 0) throw 7;
}

PyObject* under_guard(PyObject*, PyObject* kind) {
    const char* k = PyUnicode_AsUTF8(kind);
    if (!k) return nullptr;
    throw_named(k);
    return Py_NewRef(Py_None);
}

PyObject* unlocked(PyObject*, PyObject* kind) {
    const char* k = PyUnicode_AsUTF8(kind);
    if (!k) return nullptr;
    if (!smote::without_interpreter([&] { throw_named(k); })) return nullptr;
    return Py_NewRef(Py_None);
}

PyMethodDef methods[] = {
    {"under_guard", smote::Guarded<under_guard>::function, METH_O, nullptr},
    {"unlocked", smote::Guarded<unlocked>::function, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "guard_probe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_guard_probe(void) { return PyModule_Create(&definition); }
"""


@pytest.fixture(scope="module")
def guard_probe(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    where = tmp_path_factory.mktemp("guard_probe")
    (where / "probe.cpp").write_text(_GUARD_PROBE)
    library = where / ("guard_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    headers = Path(__file__).resolve().parents[1] / "src" / "common" / "binding"
    subprocess.run(
        [compiler, "-std=c++17", "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_paths()['include']}",
         f"-I{headers}", str(where / "probe.cpp"), "-o", str(library)],
        check=True, capture_output=True,
    )
    spec = importlib.util.spec_from_file_location("guard_probe", library)
    probe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(probe)
    return probe


@pytest.mark.parametrize("where", ["under_guard", "unlocked"])
@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("bad_alloc", MemoryError, ""),
        ("runtime_error", RuntimeError, "smote: internal error: no cell"),
        ("int", RuntimeError, "smote: internal error"),
    ],
)
def test_cpp_exceptions_become_one_set_of_python_errors(guard_probe, where, kind, error, message):
    run = getattr(guard_probe, where)
    with pytest.raises(error) as caught:
        run(kind)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert run("nothing") is None
