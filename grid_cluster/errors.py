"""The one error a distributed job raises for what the user gave or the cluster did."""

from __future__ import annotations

__all__ = ["ClusterJobError"]


class ClusterJobError(ValueError):
    """A distributed job that cannot run or did not finish, in one line: the
    record, the data, the output folder or the cluster."""
