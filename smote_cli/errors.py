"""The error that ``smote-job`` reports as a problem with what the user gave."""

from __future__ import annotations

__all__ = ["PROG", "UserError"]

PROG = "smote-job"


class UserError(Exception):
    """A problem with what the user gave us; reported in one line, exit status 2."""
