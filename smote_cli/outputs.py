"""Where ``smote-job``'s outputs go, and how they are written safely.

Every output is checked when the command starts, before anything is read
(:func:`target`, :func:`check_distinct`), and written at the end in one go
(:func:`write_all`):

* ``-`` is standard output;
* an existing file that is not a regular file (a device, a FIFO, a symlink to
  one) is written through, as a shell's ``>`` would;
* a regular file, or a new one, is written to a temporary file beside it
  that is renamed onto it only when every output was written, so a failed
  job leaves nothing. A symlink to a regular file is followed: its target is
  replaced and the link stays. A new file gets the mode that the umask
  gives; a replaced file keeps its mode.

SIGTERM and SIGHUP raise :class:`~smote_cli.errors.Terminated` (where they
would have ended the process) within :func:`terminating_signals_raise`
(:mod:`smote_cli.signals`, named here too): ``smote-job`` runs a whole job,
or a batch, in it, and :func:`write_all` writes in it, so the temporary
files are removed as they are on Ctrl-C.
"""

from __future__ import annotations

import contextlib
import glob
import io
import json
import os
import secrets
import stat
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import IO, Any, TextIO, cast

import numpy as np

import get_data

from . import writers
from .errors import UserError
from .signals import terminating_signals_raise

__all__ = [
    "STDOUT",
    "Target",
    "target",
    "table_format",
    "check_distinct",
    "terminating_signals_raise",
    "write_all",
    "temp_pattern",
    "json_text",
    "text_writer",
    "write_example",
]

#: The name of standard output as an output.
STDOUT = "-"

Writer = Callable[[IO[bytes]], None]


@dataclass(frozen=True)
class Target:
    """Where one output goes."""

    #: How messages name it: the option and the path as given ("--out x.csv").
    label: str
    path: str
    #: "stdout", "stream" (an existing non-regular file, written through) or
    #: "file" (staged in a temporary file and renamed onto ``real``).
    kind: str
    real: str


def target(option: str | None, path: str) -> Target:
    """The output ``path`` of ``option``; raises UserError when it cannot be one."""
    label = path if option is None else f"{option} {path}"
    if path == STDOUT:
        return Target(label, path, "stdout", path)
    try:
        st = os.stat(path)  # follows symlinks
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise UserError(f"{path}: {exc.strerror or exc}") from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise UserError(f"{path}: is a directory")
    if st is not None and not stat.S_ISREG(st.st_mode):
        return Target(label, path, "stream", path)
    real = os.path.realpath(path)
    if not os.path.isdir(os.path.dirname(real)):  # found now, not after a long job
        raise UserError(f"{path}: cannot write there (no such directory)")
    return Target(label, path, "file", real)


def table_format(t: Target) -> str:
    """"csv" or "parquet": the format of a table written to ``t``, from its
    name; raises UserError for a name that ends otherwise. Standard output,
    and a device or FIFO written through, whatever its name, get CSV."""
    return writers.table_format(t.path, t.label, written_through=t.kind == "stream")


def _identities(path: str) -> list[tuple[object, ...]]:
    """What tells files apart: where the path leads, and the device and inode
    of an existing file (whatever path leads to it: a symlink, a hard link).
    Two paths name the same file when they share either."""
    keys: list[tuple[object, ...]] = [("path", os.path.normcase(os.path.realpath(path)))]
    with contextlib.suppress(OSError):  # it does not exist (yet), or cannot be looked at
        st = os.stat(path)
        keys.append(("file", st.st_dev, st.st_ino))
    return keys


def check_distinct(targets: Sequence[Target], inputs: Sequence[tuple[str, str]]) -> None:
    """Refuse an output that names an input or another output.

    ``inputs`` holds (what it is, path) pairs, e.g. ("the job record", "job.json").
    Each path is looked at once, so a batch of many jobs checks all of theirs
    in one call.
    """
    read: dict[tuple[object, ...], str] = {}
    for what, path in inputs:
        for key in _identities(path):
            read.setdefault(key, what)
    written: dict[tuple[object, ...], Target] = {}
    stdout: Target | None = None
    for t in targets:
        if t.kind == "stdout":
            if stdout is not None:
                raise UserError(f"{stdout.label} and {t.label} both write to standard output")
            stdout = t
            continue
        keys = _identities(t.path)
        for key in keys:
            if key in read:
                raise UserError(f"{t.label}: that is {read[key]}; write the output to another file")
        for key in keys:
            if key in written:
                raise UserError(f"{written[key].label} and {t.label} name the same file")
        for key in keys:
            written.setdefault(key, t)


_O_BINARY = getattr(os, "O_BINARY", 0)


#: How the temporary files of :func:`write_all` begin, by default.
TEMP_PREFIX = ".smote-job-"


def temp_pattern(prefix: str) -> str:
    """A glob pattern matching the names of temporary files made with ``prefix``."""
    return glob.escape(prefix) + "[0-9a-f]" * 12 + ".tmp"


def _create_temp(t: Target, prefix: str) -> str:
    """An empty temporary file beside ``t.real``: the umask's mode, or the replaced file's."""
    directory = os.path.dirname(t.real)
    for _ in range(100):
        temp = os.path.join(directory, f"{prefix}{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_BINARY, 0o666)
        except FileExistsError:
            continue
        except OSError as exc:
            raise UserError(f"{t.path}: cannot write there ({exc.strerror or exc})") from None
        try:
            os.close(fd)
            with contextlib.suppress(FileNotFoundError):
                os.chmod(temp, stat.S_IMODE(os.stat(t.real).st_mode))
        except BaseException:
            # A signal can end the job here, before the caller knows the name.
            with contextlib.suppress(OSError):
                os.remove(temp)
            raise
        return temp
    raise UserError(f"{t.path}: cannot write there (no free temporary name)")


def _write(t: Target, write: Writer, file: IO[bytes]) -> None:
    try:
        with file:
            write(file)
            file.flush()
    except BrokenPipeError:
        raise  # the reader went away: not a problem to report
    except OSError as exc:
        # A write error (a full disk) names the output, not the temporary file.
        raise UserError(f"{t.path}: {exc.strerror or exc}") from None


def write_all(outputs: Sequence[tuple[Target, Writer]], stdout: IO[str], temp_prefix: str = TEMP_PREFIX) -> None:
    """Write every output; regular files appear only when all were written.

    Regular files are written first (to temporary files whose names begin
    with ``temp_prefix``), then the outputs that are written through, then
    the temporary files are renamed.
    """
    with terminating_signals_raise():
        temps: list[tuple[str, Target]] = []
        try:
            for t, write in outputs:
                if t.kind == "file":
                    temp = _create_temp(t, temp_prefix)
                    temps.append((temp, t))
                    _write(t, write, open(temp, "wb"))
            for t, write in outputs:
                if t.kind == "stream":
                    try:
                        file = open(t.path, "wb")
                    except OSError as exc:
                        raise UserError(f"{t.path}: {exc.strerror or exc}") from None
                    _write(t, write, file)
                elif t.kind == "stdout":
                    stdout.flush()
                    # Standard output is a text stream over a binary buffer.
                    _write(t, write, cast(IO[bytes], _Unclosed(cast(TextIO, stdout).buffer)))
            while temps:
                temp, t = temps[0]
                try:
                    os.replace(temp, t.real)
                except OSError as exc:
                    raise UserError(f"{t.path}: {exc.strerror or exc}") from None
                del temps[0]
        finally:
            for temp, _ in temps:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(temp)


class _Unclosed(io.BufferedIOBase):
    """Standard output's buffer, flushed but not closed at the end."""

    def __init__(self, raw: IO[bytes]) -> None:
        self._raw = raw

    def write(self, data: Any) -> int:
        return self._raw.write(data)

    def flush(self) -> None:
        self._raw.flush()

    def writable(self) -> bool:
        return True

    def close(self) -> None:
        self.flush()


def _json_default(value: object) -> object:
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


def json_text(answer: object) -> str:
    """``answer`` as one line of JSON; a NaN or infinity, which JSON cannot
    hold, raises ValueError rather than being written as a bare word."""
    return json.dumps(answer, default=_json_default, allow_nan=False) + "\n"


def text_writer(text: str) -> Writer:
    """A writer of ``text`` in UTF-8."""
    data = text.encode("utf-8")

    def write(file: IO[bytes]) -> None:
        file.write(data)

    return write


def write_example(t: Target, stdout: IO[str]) -> str:
    """Write the built-in example plant as a wide export; returns the message.

    CSV where the name ends in .csv, Parquet where it ends in .parquet or .pq
    (:func:`table_format`): what ``--data`` reads back from that name.
    """
    fmt = table_format(t)
    plant = get_data.example_plant()
    write_all([(t, lambda file: writers.write_export(file, fmt, plant))], stdout)
    shown = "standard output" if t.kind == "stdout" else t.path
    return f"wrote {len(plant)} rows of {len(plant.columns)} points to {shown}\n"
