#include "grid_core.hpp"
