import numpy as np
import numpy.typing as npt

# One cell to grow: (rows, draws, steps, y, neighbours).
_Cell = tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.int64] | npt.NDArray[np.int32],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.int64] | None,
]

def grow(
    cells: list[_Cell] | tuple[_Cell, ...], k: int, sort: int
) -> list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]]: ...
def verified() -> bool: ...
