from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

def write_matrix(
    file: Any,
    matrix: npt.NDArray[np.float64],
    *,
    text: bool = False,
    progress: Callable[[float], object] | None = None,
) -> None: ...
def write_columns(
    file: Any,
    stamps: npt.NDArray[np.int64],
    columns: Sequence[npt.NDArray[np.float64]],
    *,
    offsets: npt.NDArray[np.int64] | None = None,
    text: bool = False,
    progress: Callable[[float], object] | None = None,
) -> None: ...
