from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

# One cell to grow: (rows, draws, steps, y, neighbours). cells is a list or
# a tuple of them.
_Cell = tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.signedinteger[Any]],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.int64] | None,
]

def grow(
    cells: Sequence[_Cell], k: int, sort: int, *, out: Sequence[npt.NDArray[np.float64]] | None = None
) -> list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]]: ...
def verified() -> bool: ...
