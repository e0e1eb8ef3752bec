"""GridSampler gives bit for bit what smote() gives from the same global
generator state, and what imbalanced-learn's SMOTE gives with the same
random_state on the cells as labels; it plays by scikit-learn's and
imbalanced-learn's rules."""

import pickle
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from imblearn.over_sampling import SMOTE
from imblearn.pipeline import make_pipeline
from imblearn.utils.estimator_checks import estimator_checks_generator
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.model_selection import GridSearchCV
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks as sklearn_checks

import smote
from cellgrid import cell_numbers
from conftest import plant
from grid_sampler import GridSampler
from helpers import same_state, watching_imblearn

# (table, smote() arguments): points, bins, highs, lows.
CASES = {
    "one point": (plant(3000, cols=5), ([2], [12], [570.0], [440.0])),
    "two points": (plant(3000, seed=6, cols=5), ([2, 0], [5, 3], [560.0, 60.0], [440.0, 40.0])),
    "the data's own range": (plant(2500, seed=9, cols=5), ([2], [9], None, None)),
}


def sampler_for(args, **kw):
    points, bins, highs, lows = args
    bounds = None if highs is None else list(zip(lows, highs, strict=True))
    return GridSampler(points, bins, bounds, **kw)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def imblearn_reference(x, args, sampler, **kw):
    """vstack(rows outside, SMOTE(sampling_strategy=targets, **kw).fit_resample(rows inside, cells))."""
    points, bins, highs, lows = args
    if highs is None:
        lows, highs = x[:, points].min(axis=0).tolist(), x[:, points].max(axis=0).tolist()
    placed = cell_numbers(x, points, bins, highs, lows)
    most = int(sampler.counts_before_.max())
    targets = {float(c): most for c in sampler.sampling_strategy_}
    labels = placed.cells.astype(np.float64).reshape(-1, 1)
    grown, _ = SMOTE(sampling_strategy=targets, **kw).fit_resample(x[placed.inside], labels)
    return np.vstack([x[placed.outside], grown])


# ------------------------------------------------------- against smote()

@pytest.mark.parametrize("frame", [False, True], ids=["array", "DataFrame"])
@pytest.mark.parametrize("name", CASES)
def test_same_rows_as_smote_natively(name, frame):
    x, args = CASES[name]
    np.random.seed(5)
    with watching_imblearn() as seen:
        want, edges, after, before = smote.smote(x, *args)
    assert not seen, "smote() itself must run natively here"
    state = np.random.get_state()

    names = [f"P{i}:X.PNT" for i in range(x.shape[1])]
    X = pd.DataFrame(x, columns=names) if frame else x
    sampler = sampler_for(args)
    if frame:
        sampler.set_params(points=[names[p] for p in args[0]])
    np.random.seed(5)
    with watching_imblearn() as seen:
        got, y = sampler.fit_resample(X)
    assert not seen, "the sampler must take the native route"
    assert y is None
    assert same_state(np.random.get_state(), state)
    if frame:
        assert list(got.columns) == names and got.index.equals(pd.RangeIndex(len(want)))
        got = got.to_numpy()
    assert same_bits(got, want)
    assert sampler.edges_[0].tolist() == edges
    assert sampler.counts_before_.tolist() == before and sampler.counts_after_.tolist() == after


@pytest.mark.parametrize("name", CASES)
def test_a_target_or_other_settings_keep_smotes_rows(name):
    """The route that interpolates y (imbalanced-learn's steps) gives smote()'s
    matrix too, and the y of a synthetic row is interpolated with its features:
    a target equal to a column comes out equal to that column."""
    x, args = CASES[name]
    np.random.seed(2)
    want = smote.smote(x, *args)[0]
    state = np.random.get_state()
    np.random.seed(2)
    sampler = sampler_for(args)
    got, y = sampler.fit_resample(x, x[:, 3].copy())
    assert same_state(np.random.get_state(), state)
    assert same_bits(got, want) and same_bits(y, got[:, 3])


# ------------------------------------------------ against imbalanced-learn

@pytest.mark.parametrize("with_y", [False, True], ids=["no y", "y"])
@pytest.mark.parametrize(
    "kw",
    [{"random_state": 3}, {"random_state": "RandomState(3)"}, {"random_state": 4, "k_neighbors": 3},
     {"random_state": "RandomState(4)", "k_neighbors": 7}],
    ids=["int", "RandomState", "int, k=3", "RandomState, k=7"],
)
@pytest.mark.parametrize("name", CASES)
def test_same_rows_as_imbalanced_learn(name, kw, with_y):
    x, args = CASES[name]

    def given():
        r = kw["random_state"]
        return dict(kw, random_state=np.random.RandomState(int(r[12:-1])) if isinstance(r, str) else r)

    before = np.random.get_state()
    mine, reference = given(), given()
    sampler = sampler_for(args, **mine)
    with watching_imblearn() as seen:
        got, y = sampler.fit_resample(x, x[:, 0].copy() if with_y else None)
    assert seen == [], "the native engine serves every one of these"
    assert same_state(np.random.get_state(), before), "the global generator is left alone"
    want = imblearn_reference(x, args, sampler, **reference)
    assert same_bits(got, want)
    if with_y:
        assert same_bits(y, got[:, 0])
    if isinstance(mine["random_state"], np.random.RandomState):
        assert same_state(mine["random_state"].get_state(), reference["random_state"].get_state())


def test_a_dataframe_and_a_series_match_imbalanced_learn_with_an_int_seed():
    x, args = CASES["two points"]
    names = [f"P{i}" for i in range(x.shape[1])]
    frame, target = pd.DataFrame(x, columns=names), pd.Series(x[:, 4], name="target")
    before = np.random.get_state()
    sampler = sampler_for(args, random_state=9).set_params(points=["P2", "P0"])
    got, y = sampler.fit_resample(frame, target)
    assert same_state(np.random.get_state(), before)
    assert list(got.columns) == names and y.name == "target" and got.index.equals(y.index)
    assert same_bits(got.to_numpy(), imblearn_reference(x, args, sampler, random_state=9))
    assert same_bits(y, got["P4"])


def test_min_rows_tops_up_only_the_cells_that_hold_as_many():
    x, args = CASES["one point"]
    sampler = sampler_for(args, min_rows=60, random_state=0)
    got, _ = sampler.fit_resample(x)
    before, after = sampler.counts_before_, sampler.counts_after_
    assert ((after == before) == ((before < 60) | (before == before.max()))).all()
    assert set(sampler.sampling_strategy_) == set(sampler.cells_[(before >= 60) & (before < before.max())].tolist())
    assert same_bits(got, imblearn_reference(x, args, sampler, random_state=0))


def test_threads_with_their_own_states_do_not_mix_their_draws():
    """Each call draws from its own RandomState and nothing else, so
    concurrent calls give what they give one at a time."""
    x, args = CASES["one point"]

    def run(seed):
        return sampler_for(args, random_state=np.random.RandomState(seed)).fit_resample(x)[0]

    alone = [run(seed) for seed in range(6)]
    with ThreadPoolExecutor(3) as pool:
        together = list(pool.map(run, list(range(6)) * 2))
    assert all(same_bits(got, alone[i % 6]) for i, got in enumerate(together))


# ----------------------------------------------------------- what it reports

def test_fitted_attributes_describe_every_returned_row():
    x, args = CASES["two points"]
    sampler = sampler_for(args, random_state=1)
    got, _ = sampler.fit_resample(x)
    real = ~sampler.synthetic_
    assert same_bits(got[real], x[sampler.sample_indices_[real]])
    assert (sampler.sample_indices_[sampler.synthetic_] == -1).all()
    placed = cell_numbers(got[real], *args)
    outside = sampler.row_cells_[real] == 0
    assert (outside == placed.outside).all()
    assert (sampler.row_cells_[real][~outside] == placed.cells).all()
    cells, counts = np.unique(sampler.row_cells_[sampler.row_cells_ > 0], return_counts=True)
    assert (cells == sampler.cells_).all() and (counts == sampler.counts_after_).all()
    assert [e.tolist() for e in sampler.edges_] == [
        [440.0, 464.0, 488.0, 512.0, 536.0, 560.0], [40.0, 40 + 20 / 3, 40 + 20 / 3 * 2, 60.0]
    ]
    assert sampler.bounds_.tolist() == [[440.0, 560.0], [40.0, 60.0]]


def test_one_occupied_cell_is_returned_as_it_is_and_y_follows_its_rows():
    x = np.column_stack([np.arange(40.0), np.ones(40)])
    y = pd.Series(np.arange(40.0) * 2, name="flow")
    got, y_got = GridSampler([0], 1, [(5.0, 39.0)]).fit_resample(x, y)
    assert same_bits(got, np.vstack([x[:5], x[5:]]))
    assert isinstance(y_got, pd.Series) and y_got.name == "flow" and same_bits(y_got, y)


def test_a_dataframe_target_keeps_its_columns():
    x, args = CASES["one point"]
    y = pd.DataFrame({"a": x[:, 0], "b": x[:, 4]})
    got, y_got = sampler_for(args, random_state=2).fit_resample(x, y)
    assert list(y_got.columns) == ["a", "b"]
    assert same_bits(y_got["a"], got[:, 0]) and same_bits(y_got["b"], got[:, 4])


# --------------------------------------------------------------- ecosystem

def test_in_a_pipeline_with_pca_and_in_a_grid_search():
    x, _ = CASES["one point"]
    model = make_pipeline(GridSampler([2], 10, random_state=0), StandardScaler(), PCA(n_components=2))
    model.fit(x)
    assert model.transform(x).shape == (len(x), 2)  # samplers only act while fitting
    search = GridSearchCV(model, {"gridsampler__bins": [5, 10, 20]}, cv=3).fit(x)
    assert search.best_params_["gridsampler__bins"] in (5, 10, 20)


def test_clone_pickle_and_repr():
    sampler = GridSampler(["a", "b"], [4, 2], [(0.0, 1.0), (0.0, 2.0)], min_rows=12, random_state=7)
    assert " ".join(repr(sampler).split()) == (
        "GridSampler(bins=[4, 2], bounds=[(0.0, 1.0), (0.0, 2.0)], min_rows=12, points=['a', 'b'], random_state=7)"
    )
    assert clone(sampler).get_params() == sampler.get_params()
    x = pd.DataFrame(np.random.default_rng(0).uniform(0, 1, size=(400, 3)) * [1, 2, 3], columns=["a", "b", "c"])
    got, _ = sampler.fit_resample(x)
    again = pickle.loads(pickle.dumps(sampler))
    assert again.get_params() == sampler.get_params() and (again.row_cells_ == sampler.row_cells_).all()
    assert same_bits(again.fit_resample(x)[0], got)  # an int seed repeats


@pytest.mark.slow
def test_imports_and_runs_without_pandas():
    code = (
        # As if pandas were not installed: its import fails and it never enters sys.modules.
        "import sys, importlib.abc\n"
        "class NoPandas(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.partition('.')[0] == 'pandas': raise ModuleNotFoundError(name)\n"
        "sys.meta_path.insert(0, NoPandas())\n"
        "import numpy as np; from grid_sampler import GridSampler\n"
        "x = np.random.default_rng(0).uniform(0, 1, size=(300, 2))\n"
        "print(GridSampler(0, 3, random_state=0).fit_resample(x)[0].shape[1])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "2\n"
    assert "pandas" not in out.stderr


BAD = [
    ("unknown column name", dict(points=["nope"]), "frame", ValueError, "no column named 'nope'"),
    ("names for an array", dict(points=["a"]), "array", ValueError, "need X as a DataFrame"),
    ("position out of range", dict(points=[5]), "array", ValueError, "no column at position 5"),
    ("mixed points", dict(points=[0, "a"]), "frame", TypeError, "all column positions"),
    ("bounds of the wrong length", dict(bounds=[(0, 1), (0, 1)]), "array", ValueError, r"one \(low, high\) pair"),
    ("low above high", dict(bounds=[(2.0, 1.0)]), "array", ValueError, "low 2.0 is above high 1.0"),
    ("bins below 1", dict(bins=0), "array", ValueError, "bins must be at least 1"),
    ("bins per point", dict(bins=[3, 3]), "array", ValueError, "one per point"),
    ("min_rows below k + 1", dict(min_rows=5), "array", ValueError, "min_rows must be an int of at least"),
    ("NaN in a gridded column", dict(), "nan", ValueError, "gridded column 'a' .1 rows.: such rows have no cell"),
    ("a sparse matrix", dict(), "sparse", TypeError, "not a sparse matrix"),
    ("no row within the bounds", dict(bounds=[(5.0, 6.0)]), "array", ValueError, "no row of X lies within"),
    ("a Generator as random_state", dict(random_state=np.random.default_rng(0)), "array", ValueError, "RandomState"),
    ("y of another length", dict(), "short y", ValueError, "one value .or row. per row of X"),
]


@pytest.mark.parametrize("case", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_refused_before_any_work(case):
    _, params, kind, error, message = case
    x = np.random.default_rng(1).uniform(0, 1, size=(60, 3))
    X = {
        "array": x,
        "frame": pd.DataFrame(x, columns=["a", "b", "c"]),
        "nan": pd.DataFrame(np.where(np.arange(60)[:, None] == 7, np.nan, x), columns=["a", "b", "c"]),
        "sparse": scipy.sparse.csr_matrix(x),
        "short y": x,
    }[kind]
    y = np.arange(59.0) if kind == "short y" else None
    sampler = GridSampler(**{"points": [0], "bins": 3, **params})
    state = np.random.get_state()
    with pytest.raises(error, match=message):
        sampler.fit_resample(X, y)
    assert same_state(np.random.get_state(), state) and not hasattr(sampler, "cells_")


# ------------------------------------------------------- estimator checks

#: imbalanced-learn's checks written for classifiers' labels: the sampler's
#: classes are its cells, and its y is a numeric target carried along.
NOT_FOR_A_GRID = {
    "check_target_type": "a continuous y is a target to interpolate, not an error",
    "check_samplers_one_label": "a single value of y is fine: the cells are the classes",
    "check_samplers_multiclass_ova": "y is interpolated, so one-hot labels do not stay one-hot",
    "check_samplers_preserve_dtype": "the rows are computed in float64, as smote() computes them",
    "check_samplers_list": "lists come back as arrays, as scikit-learn's transformers do",
    "check_samplers_pandas_sparse": "sparse input is refused",
}


def _listed(parametrize):
    """The same cases as a list: scikit-learn before 1.8 (the last for Python
    3.10) hands pytest a generator, which pytest deprecates."""
    names, cases = parametrize.args
    return pytest.mark.parametrize(names, list(cases), **parametrize.kwargs)


@_listed(sklearn_checks([GridSampler([0], 3, random_state=0)]))
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


IMBLEARN_CHECKS = list(
    estimator_checks_generator(GridSampler([0], 3, random_state=0), expected_failed_checks=NOT_FOR_A_GRID, mark="xfail")
)


def _check_name(case):
    check = (case.values if hasattr(case, "values") else case)[1]
    return getattr(check, "func", check).__name__


@pytest.mark.parametrize("estimator, check", IMBLEARN_CHECKS, ids=[_check_name(c) for c in IMBLEARN_CHECKS])
def test_imbalanced_learn_sampler_checks(estimator, check):
    check(estimator)



def test_the_pca_example_runs(tmp_path, capsys):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    try:
        import pca_monitoring
    finally:
        sys.path.pop(0)
    pca_monitoring.main(str(tmp_path / "pca.png"))
    assert (tmp_path / "pca.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "lower behind the sampler in" in capsys.readouterr().out
