"""Grid balancing of plant tables as an imbalanced-learn sampler.

:class:`GridSampler` sorts the rows of a table into the cells of a regular
grid over some of its columns and tops the sparse cells up with SMOTE's
synthetic rows, as ``smote()`` does, in scikit-learn's and
imbalanced-learn's conventions: DataFrames in and out, ``random_state``,
``fit_resample`` in an imbalanced-learn ``Pipeline``.
"""

from .sampler import GridSampler

__all__ = ["GridSampler"]
