// Python-free core of the grid balancing: range masks, bin search, cell
// numbering and counting over a strided float64 matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smote::core {}
