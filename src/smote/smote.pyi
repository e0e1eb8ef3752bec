from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

def smote(
    x: npt.ArrayLike | Iterable[Any],
    smote_index: Sequence[int],
    smote_num: Sequence[int],
    max_value: Sequence[float] | None = None,
    min_value: Sequence[float] | None = None,
) -> tuple[np.ndarray, list[float], list[int], list[int]]: ...
def smote_data(info: Any, /) -> dict[str, list[Any]]: ...
