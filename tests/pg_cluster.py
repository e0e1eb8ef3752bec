"""A throw-away PostgreSQL cluster for the database tests and the bench.

``initdb`` makes the cluster in a temporary folder, ``pg_ctl`` starts it on a
Unix socket in that folder and on a free port of 127.0.0.1, and stops it
again. The server refuses to run as root: run as root (CI), the cluster
belongs to the unprivileged ``postgres`` user that Debian's package makes.
The binaries are found under ``/usr/lib/postgresql/*/bin`` or on PATH.
"""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

#: The superuser of the test clusters and its password (password logins over TCP).
USER = "smote"
PASSWORD = "s3cr3t-Pa55word"


def binaries() -> Path | None:
    """The folder of ``initdb`` and ``pg_ctl``, or None when PostgreSQL is not installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parts[-3]))
    if found:
        return Path(found[-1]).parent
    initdb = shutil.which("initdb")
    return Path(initdb).resolve().parent if initdb else None


def has_server_user() -> bool:
    """Whether the unprivileged ``postgres`` user (Debian's package makes it) exists."""
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        return False
    return True


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@dataclass
class Cluster:
    folder: Path
    port: int
    bin: Path
    owner: str | None  # the user the server runs as, when not the current one

    def uri(self, database: str = "postgres", password: str | None = PASSWORD, **query: str) -> str:
        auth = USER if password is None else f"{USER}:{password}"
        tail = "&".join(f"{k}={v}" for k, v in query.items())
        return f"postgresql://{auth}@127.0.0.1:{self.port}/{database}" + (f"?{tail}" if tail else "")

    def _run(self, *command: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        args = [str(self.bin / command[0]), *command[1:]]
        if self.owner is not None:
            args = ["runuser", "-u", self.owner, "--", *args]
        # The server is no code of ours: it runs without a sanitizer preloaded into this process.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        return subprocess.run(args, check=check, capture_output=True, text=True, timeout=120, env=env)

    def start(self) -> None:
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-l", str(self.folder / "log"), "-w", "-o",
                  f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off "
                  "-c shared_buffers=32MB -c max_connections=40", "start")

    def stop(self, mode: str = "fast") -> None:
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-m", mode, "-w", "stop", check=False)

    def sql(self, statement: str, database: str = "postgres") -> str:
        """Run ``statement`` with psql over the Unix socket; its output."""
        done = self._run("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", str(self.folder),
                         "-p", str(self.port), "-U", USER, "-d", database, "-c", statement)
        return done.stdout


def skip_unless_available() -> None:
    """Skip the calling test (or fixture) where no cluster can be started here."""
    import pytest

    if binaries() is None:
        pytest.skip("PostgreSQL is not installed (initdb missing): .ci/run installs Debian's postgresql")
    if os.geteuid() == 0 and not has_server_user():
        pytest.skip("running as root, and there is no unprivileged 'postgres' user to run the server as")


@contextlib.contextmanager
def with_plant() -> Iterator[Cluster]:
    """A started cluster holding the example plant in the tables plant_long and
    plant_wide (the test is skipped where no cluster can be started)."""
    import get_data
    from smote_cli import writers

    skip_unless_available()
    with cluster() as started:
        for layout in ("long", "wide"):
            uri = get_data.parse_uri(started.uri(table=f"plant_{layout}"))
            writers.write_database(uri, get_data.example_plant(), layout)
        yield started


@contextlib.contextmanager
def cluster() -> Iterator[Cluster]:
    """A started cluster, stopped and removed at the end (also on failure)."""
    bin_dir = binaries()
    if bin_dir is None:
        raise RuntimeError("PostgreSQL is not installed (initdb is neither under /usr/lib/postgresql nor on PATH)")
    owner = None
    if os.geteuid() == 0:
        owner = "postgres"
        pwd.getpwnam(owner)  # KeyError when the package's user is missing
    folder = Path(tempfile.mkdtemp(prefix="smote-pg-"))
    made = Cluster(folder, _free_port(), bin_dir, owner)
    try:
        if owner is not None:
            entry = pwd.getpwnam(owner)
            os.chown(folder, entry.pw_uid, entry.pw_gid)
        secret = folder / "pw"
        secret.write_text(PASSWORD + "\n")
        if owner is not None:
            os.chown(secret, pwd.getpwnam(owner).pw_uid, -1)
        # Password logins over TCP (the tests' wrong passwords), trust on the socket (psql).
        made._run("initdb", "-D", str(folder / "data"), "-U", USER, "--pwfile", str(secret), "-A", "trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync")
        made.start()
        yield made
    finally:
        made.stop("immediate")
        shutil.rmtree(folder, ignore_errors=True)
