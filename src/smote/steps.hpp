// The steps of one smote() call that both paths run, as interpreter-level
// operations over one Call record.
//
// The interpreter-level path runs every step. The fast path does the
// O(rows) work (range filter, labelling, counting) in the core and reuses
// these steps for everything else (gridded columns, default bounds, bin
// widths and edges, cells, label array, ranking, targets, oversampler,
// assembly), so every object in its result is made by the same operations.
// The core then reads the bin edges back from the Python floats these steps
// built: a Python float is a double, so the core compares against exactly
// the edges that bisect would see, computed by the interpreter's arithmetic.
#pragma once

#include "pyref.hpp"

namespace smote {

// Shared variables of one call, held in cells of one tuple that is the
// `self` of every small function the call makes.
enum Shared : Py_ssize_t { kMax, kMin, kIndex, kDistribution, kMaxNum, kShared };

Ref shared_get(PyObject* shared, Py_ssize_t which);
bool shared_set(PyObject* shared, Py_ssize_t which, PyObject* v);
Ref new_shared(PyObject* max_value, PyObject* min_value, PyObject* smote_index);

// np.<attr>, with np looked up now.
Ref np_attr(PyObject* attr);

// list(filter(test, rows)), test a new function of `test_def` whose self is
// the shared cells.
Ref filter_list(PyMethodDef* test_def, PyObject* shared, PyObject* rows);

// The locals of one smote() call, in the order the steps bind them. Each
// field holds one thing for the whole call.
struct Call {
    Ref shared;        // cells of max_value, min_value, smote_index, distribution, max_num
    Ref sample;        // the caller's `x` as given
    Ref smote_num;     // the caller's bin counts
    Ref x;             // np.array of the in-range rows (all columns)
    Ref x_out;         // np.array of the out-of-range rows; shape (0,) when there are none
    Ref pcs_data;      // x[:, smote_index]: the gridded columns of the in-range rows
    Ref step;          // list: bin width of each gridded point
    Ref break_points;  // list of lists: bin edges of each gridded point
    Ref grid_index;    // list of range(1, smote_num[i] + 1)
    Ref grid;          // list of the cells (tuples of bin numbers) in product order
    Ref grid_num;      // range(1, cells + 1): the cell numbers
    Ref grid_label;    // list of the cells as lists, for bisect
    Ref labels;        // (rows, 1) float array: cell number of each in-range row
    Ref dict_label;    // Counter: cell number -> in-range rows
    Ref index;         // list of the cell numbers to top up, fullest first
    Ref targets;       // dict: cell number -> max_num, in `index` order
    Ref smote_data_1;  // the oversampler's rows
    Ref smote_label;   // the oversampler's label of each row
    Ref smote_counts;  // Counter: cell number -> rows after oversampling
    // smote_data_1 already holds x_out in front (the native oversampler
    // writes the final matrix at once).
    bool stacked = false;
};

// Number of gridded points: len(smote_index), or -1 with an error set.
Py_ssize_t gridded_count(Call& c);

// Range filtering and grid construction.
bool select_gridded_columns(Call& c);  // pcs_data
bool default_bounds(Call& c);          // bounds from the data when both are None
bool build_grid(Call& c);              // step, break_points, grid_index, grid, grid_num
// Grid-cell labelling.
bool prepare_labels(Call& c);  // grid_label, labels (zeros)
bool rank_cells(Call& c);      // distribution
// Oversampling and assembly.
bool choose_cells(Call& c);            // max_num, index
bool build_targets(Call& c);           // targets
bool resample(Call& c);                // SMOTE(...).fit_resample: smote_data_1, smote_label
bool count_resampled_labels(Call& c);  // smote_counts = Counter(smote_label)
Ref assemble(Call& c);                 // the result tuple

}  // namespace smote
