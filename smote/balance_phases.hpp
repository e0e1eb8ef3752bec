// The steps of one smote() call, shared by the interpreter-level path and
// the native fast path. Each step reads and fills the Call record.
#pragma once

#include "module_state.hpp"

namespace smote {

// Shared variables of one call, held in cells of one tuple that is the
// `self` of every small function the call makes.
enum Shared : Py_ssize_t { kMax, kMin, kIndex, kDistribution, kMaxNum, kShared };

Ref shared_get(PyObject* shared, Py_ssize_t which);
bool shared_set(PyObject* shared, Py_ssize_t which, PyObject* v);
Ref new_shared(PyObject* max_value, PyObject* min_value, PyObject* smote_index);

// np.<attr>, with np looked up now.
Ref np_attr(PyObject* attr);

struct Call {
    Ref shared;
    Ref x, y, x_out, pcs_data, smote_num, step, break_points, grid_index, grid,
        grid_num;
    Ref grid_label, labels, dict_label;
    Ref smote_data_1, smote_label;
};

// Range filtering and grid construction.
bool range_filter(Call& c);            // x, x_out
bool select_gridded_columns(Call& c);  // pcs_data
bool default_bounds(Call& c);          // bounds from the data when both are None
bool build_grid(Call& c);              // step, break_points, grid_index, grid, grid_num
// Grid-cell labelling.
bool prepare_labels(Call& c);  // grid_label, labels (zeros)
bool label_rows(Call& c);      // labels filled row by row
bool count_labels(Call& c);    // dict_label = Counter(cell numbers)
bool rank_cells(Call& c);      // distribution
// Oversampling and assembly.
bool oversample(Call& c);              // max_num, SMOTE, smote_data_1, smote_label
bool count_resampled_labels(Call& c);  // smote_label = Counter(smote_label)
Ref assemble(Call& c);

PyObject* smote_literal(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                        PyObject* max_value, PyObject* min_value);

}  // namespace smote
