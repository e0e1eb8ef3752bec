#include "module_state.hpp"
