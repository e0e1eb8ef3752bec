// The native oversampler: what SMOTE(sampling_strategy=targets)
// .fit_resample(x, labels) followed by the stacking under the out-of-range
// rows gives, made without imbalanced-learn: the same rows, labels and
// float bits, and the same draws from numpy's global RandomState.
//
// It stands in only where the result is provably the same, and declines
// (nothing observable done yet) otherwise: a rebound SMOTE or a changed
// function or class on imbalanced-learn's or scikit-learn's path, versions
// outside the tested range, a global RandomState that is not numpy's own,
// input that is not finite float64, fewer than two classes, targets that
// the real call rejects, classes too small for six neighbours.
//
// Per call: the classes to grow in ascending label order, as
// imbalanced-learn orders them; for the classes that scikit-learn searches
// by brute force, the neighbours from scikit-learn itself (its product-form
// distances order near-ties its own way); then per class the two draws
// randint(low=0, high=5 * n, size=m) and uniform(size=m) on the global
// RandomState; then, on threads without the interpreter lock, the
// neighbours of the drawn base rows of the tree classes (the search draws
// nothing and the draws do not depend on it, so the order changes no
// result) and the new rows written straight into the final matrix.
#include "native_oversampler.hpp"

#include "arrays.hpp"
#include "buffer.hpp"
#include "guard.hpp"
#include "kdtree.hpp"
#include "parallel.hpp"
#include "state.hpp"
#include "synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace smote {
namespace {

constexpr int kPartners = 5;                // imbalanced-learn's default k_neighbors
constexpr int kNeighbours = kPartners + 1;  // the query: the row itself too
constexpr Py_ssize_t kMaxBruteRows = 13;    // scikit-learn's 'auto': brute when 6 >= n // 2
constexpr Py_ssize_t kMaxTreeColumns = 15;  // 'auto': brute above 15 features

// ----------------------------------------------------------------- load

struct Version {
    int major = -1, minor = -1, patch = 0;
};

// "X.Y" or "X.Y.Z", digits only; anything else (a pre-release, a local
// build tag) is outside the tested set.
bool parse_version(PyObject* text, Version* v) {
    if (!PyUnicode_Check(text)) return false;
    const char* s = PyUnicode_AsUTF8(text);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    int parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = s;
    while (count < 3) {
        if (*p < '0' || *p > '9') return false;
        long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p - '0');
            if (n > 100000) return false;
            ++p;
        }
        parts[count++] = static_cast<int>(n);
        if (*p == '\0') break;
        if (*p != '.') return false;
        ++p;
    }
    if (*p != '\0' || count < 2) return false;
    v->major = parts[0];
    v->minor = parts[1];
    v->patch = parts[2];
    return true;
}

bool at_least(const Version& v, int a, int b, int c) {
    if (v.major != a) return v.major > a;
    if (v.minor != b) return v.minor > b;
    return v.patch >= c;
}

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref attr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

// The version string of an imported package, parsed; false (no error) when
// it cannot be read.
bool package_version(const char* package, Version* v) {
    Ref m = import(package);
    if (!m) return false;
    Ref text = attr(m.get(), "__version__");
    if (!text) return false;
    return parse_version(text.get(), v);
}

bool prepare() {
    NativeOriginals& g = g_state.native;
    if (!core::kOrderVerified) {
        PyErr_SetString(PyExc_ImportError, "native oversampler not verified on this platform");
        return false;
    }
    Version sk, imb;
    if (!package_version("sklearn", &sk) || !package_version("imblearn", &imb)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError,
                            "unreadable scikit-learn or imbalanced-learn version");
        return false;
    }
    // The tested range. The final sort of the k neighbours changed in
    // scikit-learn 1.9; the tree and the heap are the same from 1.4.2 on.
    const bool sk_ok = at_least(sk, 1, 4, 2) && !at_least(sk, 1, 10, 0);
    const bool imb_ok = at_least(imb, 0, 12, 0) && !at_least(imb, 0, 15, 0);
    if (!sk_ok || !imb_ok) {
        PyErr_SetString(PyExc_ImportError,
                        "scikit-learn or imbalanced-learn outside the tested versions");
        return false;
    }
    g.sort = at_least(sk, 1, 9, 0) ? core::NeighbourSort::kInsertion
                                   : core::NeighbourSort::kQuicksort;

    // The SMOTE bound at load must be imbalanced-learn's own class.
    PyObject* bound = PyDict_GetItemWithError(g_state.globals, g_state.names.SMOTE);
    if (!bound) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "SMOTE");
        return false;
    }
    Ref base = import("imblearn.over_sampling._smote.base");
    if (!base) return false;
    Ref own = attr(base.get(), "SMOTE");
    if (!own) return false;
    if (own.get() != bound) {
        PyErr_SetString(PyExc_TypeError, "SMOTE is not imbalanced-learn's class");
        return false;
    }
    if (!g_state.numpy.module) {
        PyErr_SetString(PyExc_ImportError, "numpy's objects were not captured");
        return false;
    }
    Ref mtrand = import("numpy.random.mtrand");
    Ref neighbors = import("sklearn.neighbors");
    if (!mtrand || !neighbors) return false;
    Ref random_state = attr(mtrand.get(), "RandomState");
    Ref nearest = attr(neighbors.get(), "NearestNeighbors");
    Ref kd_tree = attr(neighbors.get(), "KDTree");
    if (!random_state || !nearest || !kd_tree) return false;
    if (!PyType_Check(random_state.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.random.RandomState is not a type");
        return false;
    }
    static const char* const modules[] = {"imblearn.over_sampling._smote.base",
                                          "imblearn.base",
                                          "imblearn.utils._validation",
                                          "imblearn.utils",
                                          "sklearn.neighbors._base",
                                          "sklearn.neighbors._unsupervised",
                                          "sklearn.neighbors._kd_tree",
                                          "sklearn.utils.validation",
                                          "sklearn.utils.multiclass",
                                          "sklearn.utils",
                                          "numpy.random.mtrand",
                                          "numpy.random",
                                          "numpy"};
    for (const char* m : modules)
        if (!record_module(&g.path, m)) return false;
    if (!record_class(&g.path, own.get()) || !record_class(&g.path, nearest.get()) ||
        !record_class(&g.path, kd_tree.get()))
        return false;
    g.smote_class = own.release();
    g.random_state_type = random_state.release();
    g.nearest_neighbors = nearest.release();
    g.ready = true;
    return true;
}

// ----------------------------------------------------------------- call

bool still_bound() {
    PyObject* smote_now = PyDict_GetItemWithError(g_state.globals, g_state.names.SMOTE);
    if (!smote_now) {
        PyErr_Clear();
        return false;
    }
    const NativeOriginals& g = g_state.native;
    return smote_now == g.smote_class && is_unchanged(g.path);
}

// numpy.random.mtrand._rand, the RandomState that imbalanced-learn draws
// from (check_random_state(None)), when it is numpy's own RandomState.
Ref global_random_state() {
    const Names& n = g_state.names;
    Ref random = getattr(g_state.numpy.module, n.random);
    if (!random) return {};
    Ref mtrand = getattr(random.get(), n.mtrand);
    if (!mtrand) return {};
    Ref rand = getattr(mtrand.get(), n.rand);
    if (!rand) return {};
    if (Py_TYPE(rand.get()) !=
        reinterpret_cast<PyTypeObject*>(g_state.native.random_state_type))
        return {};
    return rand;
}

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// One class to grow.
struct ClassPlan {
    double label = 0.0;
    std::int64_t count = 0;                // rows before
    std::int64_t grow = 0;                 // rows to make
    bool brute = false;                    // neighbours from scikit-learn's brute force
    std::vector<double> rows;              // its rows, C order
    std::vector<std::int64_t> neighbours;  // kPartners per row (of the needed rows)
    Ref draws, steps;                      // randint's and uniform's arrays
    const void* draw_data = nullptr;
    const double* step_data = nullptr;
    int draw_bytes = 8;
    std::vector<char> needed;  // rows that some draw takes as base
};

// NearestNeighbors(n_neighbors=6).fit(rows).kneighbors(rows,
// return_distance=False)[:, 1:] for a class that scikit-learn searches by
// brute force.
bool brute_neighbours(ClassPlan& p, Py_ssize_t cols) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(p.count);
    BufferView rows_buffer;
    Ref rows = new_array({n, cols}, &rows_buffer);
    if (!rows) return false;
    std::memcpy(rows_buffer.writable_doubles(), p.rows.data(), p.rows.size() * sizeof(double));
    rows_buffer.release();
    const Names& names = g_state.names;
    Ref nn =
        call_with_keyword(g_state.native.nearest_neighbors, names.n_neighbors, g_state.int6);
    if (!nn) return false;
    Ref fit = getattr(nn.get(), names.fit);
    if (!fit || !call(fit.get(), {rows.get()})) return false;
    Ref kneighbors = getattr(nn.get(), names.kneighbors);
    if (!kneighbors) return false;
    Ref kw = Ref::steal(PyDict_New());
    if (!kw || PyDict_SetItem(kw.get(), names.return_distance, Py_False) < 0) return false;
    Ref found = call(kneighbors.get(), {rows.get()}, kw.get());
    if (!found) return false;
    BufferView view;
    if (!is_ndarray(found.get()) || !view.try_acquire(found.get(), PyBUF_RECORDS_RO) ||
        view.view().ndim != 2 || view.view().shape[0] != n ||
        view.view().shape[1] != kNeighbours || view.view().itemsize != 8) {
        PyErr_SetString(PyExc_SystemError, "unexpected result of NearestNeighbors.kneighbors");
        return false;
    }
    const Py_buffer& b = view.view();
    p.neighbours.resize(static_cast<std::size_t>(n) * kPartners);
    for (Py_ssize_t r = 0; r < n; ++r)
        for (int c = 1; c < kNeighbours; ++c) {
            std::int64_t v;
            std::memcpy(&v,
                        static_cast<const char*>(b.buf) + r * b.strides[0] + c * b.strides[1],
                        sizeof v);
            if (v < 0 || v >= n) {
                PyErr_SetString(PyExc_SystemError, "neighbour index out of range");
                return false;
            }
            p.neighbours[static_cast<std::size_t>(r) * kPartners + (c - 1)] = v;
        }
    return true;
}

// The two draws of one class on the global RandomState, as imbalanced-learn
// makes them; marks the rows that the draws pick as base rows.
bool draw(PyObject* rand, ClassPlan& p) {
    const Names& n = g_state.names;
    Ref high = Ref::steal(PyLong_FromLongLong(kPartners * p.count));
    Ref size = Ref::steal(PyLong_FromLongLong(p.grow));
    if (!high || !size) return false;
    Ref kw = Ref::steal(PyDict_New());
    if (!kw || PyDict_SetItem(kw.get(), n.low, g_state.int0) < 0 ||
        PyDict_SetItem(kw.get(), n.high, high.get()) < 0 ||
        PyDict_SetItem(kw.get(), n.size, size.get()) < 0)
        return false;
    Ref randint = getattr(rand, n.randint);
    if (!randint) return false;
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return false;
    p.draws = Ref::steal(PyObject_Call(randint.get(), empty.get(), kw.get()));
    if (!p.draws) return false;
    Ref uniform = getattr(rand, n.uniform);
    if (!uniform) return false;
    p.steps = call_with_keyword(uniform.get(), n.size, size.get());
    if (!p.steps) return false;

    BufferView d, s;
    const Py_ssize_t m = static_cast<Py_ssize_t>(p.grow);
    const bool draws_ok = is_ndarray(p.draws.get()) &&
                          d.try_acquire(p.draws.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) &&
                          d.view().ndim == 1 && d.view().shape[0] == m &&
                          (d.view().itemsize == 8 || d.view().itemsize == 4) &&
                          d.view().format && std::strchr("ilq", d.view().format[0]) &&
                          d.view().format[1] == '\0';
    const bool steps_ok = is_ndarray(p.steps.get()) &&
                          s.try_acquire(p.steps.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) &&
                          s.is_float64() && s.view().ndim == 1 && s.view().shape[0] == m;
    if (!draws_ok || !steps_ok) {
        PyErr_SetString(PyExc_SystemError, "unexpected result of a RandomState draw");
        return false;
    }
    // Draws lie in [0, 5 * count): RandomState.randint guarantees it; checked
    // anyway since an index out of range would read outside the rows.
    p.draw_bytes = static_cast<int>(d.view().itemsize);
    p.needed.assign(static_cast<std::size_t>(p.count), 0);
    for (Py_ssize_t t = 0; t < m; ++t) {
        std::int64_t v;
        if (p.draw_bytes == 8) {
            std::memcpy(&v, static_cast<const char*>(d.view().buf) + 8 * t, 8);
        } else {
            std::int32_t w;
            std::memcpy(&w, static_cast<const char*>(d.view().buf) + 4 * t, 4);
            v = w;
        }
        if (v < 0 || v >= kPartners * p.count) {
            PyErr_SetString(PyExc_SystemError, "RandomState.randint out of range");
            return false;
        }
        p.needed[static_cast<std::size_t>(v / kPartners)] = 1;
    }
    // The arrays are ours alone and never resized: their data stay put.
    p.draw_data = d.view().buf;
    p.step_data = s.doubles();
    return true;
}

Outcome run(PyObject* x, PyObject* labels, PyObject* targets, PyObject* x_out, Ref* matrix,
            Ref* resampled_labels) {
    if (!g_state.native.ready || !still_bound()) return Outcome::kDeclined;
    Ref rand = global_random_state();
    if (!rand) {
        PyErr_Clear();
        return Outcome::kDeclined;
    }
    // x: finite float64 rows; labels: an (n, 1) float64 column.
    if (!is_ndarray(x) || !is_ndarray(labels) || !PyDict_CheckExact(targets) ||
        !is_ndarray(x_out))
        return Outcome::kDeclined;
    BufferView xb, lb, ob;
    if (!xb.try_acquire(x, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) || !xb.is_float64() ||
        xb.view().ndim != 2)
        return Outcome::kDeclined;
    const Py_ssize_t n = xb.view().shape[0], cols = xb.view().shape[1];
    if (n < 1 || cols < 1) return Outcome::kDeclined;
    if (!lb.try_acquire(labels, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) || !lb.is_float64() ||
        lb.view().ndim != 2 || lb.view().shape[0] != n || lb.view().shape[1] != 1)
        return Outcome::kDeclined;
    Py_ssize_t n_out = 0;
    if (!ob.try_acquire(x_out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) || !ob.is_float64())
        return Outcome::kDeclined;
    if (ob.view().ndim == 2 && ob.view().shape[1] == cols) {
        n_out = ob.view().shape[0];
    } else if (!(ob.view().ndim == 1 && ob.view().shape[0] == 0)) {
        return Outcome::kDeclined;
    }
    const std::size_t un = static_cast<std::size_t>(n), ucols = static_cast<std::size_t>(cols);
    const double* xs = xb.doubles();
    const double* ys = lb.doubles();
    // scikit-learn rejects NaN and infinity in x, and huge readings make
    // numpy warn; labels must be whole,
    // finite, nonzero (no signed zero to merge) and exactly representable
    // as integers, or the target type check decides otherwise.
    if (!core::tame(xs, un * ucols)) return Outcome::kDeclined;
    std::unordered_map<std::uint64_t, std::int64_t> counts;
    for (std::size_t i = 0; i < un; ++i) {
        const double v = ys[i];
        if (!std::isfinite(v) || v == 0.0 || std::floor(v) != v ||
            std::fabs(v) >= 9007199254740992.0)
            return Outcome::kDeclined;
        ++counts[bits_of(v)];
    }
    if (counts.size() < 2) return Outcome::kDeclined;

    // The targets: float keys present in labels, int values at least the
    // class's count (the real call raises otherwise).
    std::vector<ClassPlan> plans;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(targets, &pos, &key, &value)) {
        if (!PyFloat_CheckExact(key) || !PyLong_CheckExact(value)) return Outcome::kDeclined;
        int overflow = 0;
        const long long want = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (want == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return Outcome::kDeclined;
        }
        const auto found = counts.find(bits_of(PyFloat_AS_DOUBLE(key)));
        if (found == counts.end() || want < found->second || want > (1LL << 40))
            return Outcome::kDeclined;
        ClassPlan p;
        p.label = PyFloat_AS_DOUBLE(key);
        p.count = found->second;
        p.grow = want - found->second;
        if (p.grow == 0) continue;  // draws nothing, searches nothing
        if (p.count < kNeighbours) return Outcome::kDeclined;  // the real call raises
        p.brute = p.count <= kMaxBruteRows || cols > kMaxTreeColumns;
        plans.push_back(std::move(p));
    }
    std::sort(plans.begin(), plans.end(),
              [](const ClassPlan& a, const ClassPlan& b) { return a.label < b.label; });
    std::int64_t grown = 0;
    for (const ClassPlan& p : plans) grown += p.grow;
    const std::int64_t total_rows = static_cast<std::int64_t>(n_out) + n + grown;
    if (total_rows > PY_SSIZE_T_MAX / 8 / cols) return Outcome::kDeclined;

    // Nothing observable has happened so far. The rows of each class, in
    // order, as x[flatnonzero(labels == c)].
    {
        std::unordered_map<std::uint64_t, std::size_t> slot;
        for (std::size_t c = 0; c < plans.size(); ++c) {
            slot[bits_of(plans[c].label)] = c;
            plans[c].rows.reserve(static_cast<std::size_t>(plans[c].count) * ucols);
        }
        for (std::size_t i = 0; i < un; ++i) {
            const auto s = slot.find(bits_of(ys[i]));
            if (s == slot.end()) continue;
            std::vector<double>& r = plans[s->second].rows;
            r.insert(r.end(), xs + i * ucols, xs + (i + 1) * ucols);
        }
    }
    for (ClassPlan& p : plans)
        if (p.brute && !brute_neighbours(p, cols)) return Outcome::kFailed;

    // The draws of every class in class order, as imbalanced-learn makes
    // them (the neighbour search draws nothing, and the draws do not depend
    // on it); then only the drawn base rows need their neighbours.
    for (ClassPlan& p : plans)
        if (!draw(rand.get(), p)) return Outcome::kFailed;

    std::vector<core::NeighbourTask> tasks;
    for (ClassPlan& p : plans) {
        if (p.brute) continue;
        p.neighbours.resize(static_cast<std::size_t>(p.count) * kPartners);
        core::NeighbourTask t;
        t.data = p.rows.data();
        t.rows = static_cast<std::size_t>(p.count);
        t.cols = ucols;
        t.neighbours = p.neighbours.data();
        t.needed = &p.needed;
        tasks.push_back(t);
    }
    const unsigned threads = thread_count();
    if (!without_interpreter(
            [&] { core::find_neighbours(tasks, kNeighbours, g_state.native.sort, threads); }))
        return Outcome::kFailed;

    // The final matrix, made (as imbalanced-learn's vstack is) after the
    // draws: x_out, x, then the new rows of each class in order.
    BufferView mb, yb;
    Ref out = new_array({static_cast<Py_ssize_t>(total_rows), cols}, &mb);
    if (!out) return Outcome::kFailed;
    Ref out_labels = new_array({static_cast<Py_ssize_t>(n + grown)}, &yb);
    if (!out_labels) return Outcome::kFailed;
    double* m = mb.writable_doubles();
    double* y = yb.writable_doubles();
    const std::size_t uout = static_cast<std::size_t>(n_out);
    std::vector<std::size_t> first_row(plans.size());
    std::size_t row = uout + un;
    for (std::size_t c = 0; c < plans.size(); ++c) {
        first_row[c] = row;
        row += static_cast<std::size_t>(plans[c].grow);
    }
    const double* outside = ob.doubles();
    if (!without_interpreter([&] {
            if (uout) std::memcpy(m, outside, uout * ucols * sizeof(double));
            std::memcpy(m + uout * ucols, xs, un * ucols * sizeof(double));
            std::memcpy(y, ys, un * sizeof(double));
            parallel_for(threads, plans.size(), [&](std::size_t c) {
                ClassPlan& p = plans[c];
                const core::Columns x{p.rows.data(), ucols, m + first_row[c] * ucols};
                core::make_rows(p.neighbours.data(), kPartners, p.draw_data, p.draw_bytes,
                                p.step_data, static_cast<std::size_t>(p.grow), x);
                double* labels_at = y + (first_row[c] - uout);
                std::fill(labels_at, labels_at + p.grow, p.label);
            });
        }))
        return Outcome::kFailed;
    xb.release();
    lb.release();
    ob.release();
    mb.release();
    yb.release();
    *matrix = out;
    *resampled_labels = out_labels;
    return Outcome::kDone;
}

}  // namespace

Outcome oversample_natively(PyObject* x, PyObject* labels, PyObject* targets, PyObject* x_out,
                            Ref* matrix, Ref* resampled_labels) {
    return guarded(Outcome::kFailed,
                   [&] { return run(x, labels, targets, x_out, matrix, resampled_labels); });
}

bool prepare_native_oversampler() {
    if (g_state.native.ready) return true;
    if (guarded(false, prepare)) return true;
    forget_recorded(&g_state.native.path);
    return false;
}

}  // namespace smote
