"""Database sources named by URI, and the one mask for secrets in a source.

A job's source is a file path or a database URI:

* ``postgresql://user[:password]@host:port/dbname?table=NAME`` (also
  ``postgres://``), or with the host in the query, as libpq takes a Unix
  socket's folder: ``postgresql:///dbname?host=/run/postgresql&user=ops&table=NAME``.
  The password may instead come from ``PGPASSWORD`` or the ``.pgpass``
  file, which libpq reads; one written in the URI must percent-encode
  ``@``, ``:`` and ``/`` (``%40``, ``%3A``, ``%2F``), and a URI that does
  not is refused, since no two parsers agree on where its password ends;
* ``sqlite:///relative/file.db?table=NAME`` or ``sqlite:////absolute/file.db?table=NAME``
  (three slashes before a relative path, four before an absolute one).

The query names the table and, where they differ from the defaults, its
columns; every other key of a PostgreSQL URI's query (``connect_timeout``,
``sslmode``, ``host``, ...) goes to libpq as it stands. :func:`masked` hides
the password of any URI in a text (everything between ``://user:`` and the
last ``@`` before the query, whatever a parser makes of it): every place
that shows a source shows it through this function.
"""

from __future__ import annotations

import os
import re
import urllib.parse
from dataclasses import dataclass

__all__ = [
    "SCHEMES", "LAYOUTS", "is_database", "masked", "DatabaseURI", "parse_uri", "resolved", "input_file",
]

#: URI schemes of database sources (any letter case), by the database they name.
SCHEMES = {"postgresql": "postgresql", "postgres": "postgresql", "sqlite": "sqlite"}

#: Table layouts: one reading a row (time, point, value), or one column per point.
LAYOUTS = ("long", "wide")

#: Query keys read here; the others of a PostgreSQL URI go to libpq.
OWN_KEYS = ("table", "schema", "time", "point", "value", "layout", "statement_timeout")

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
# user:password@ in any URI of a text, up to the last "@" before the query (a
# careless password holds "@", ":" or "/"), and a password=... query or keyword value.
_AUTHORITY_SECRET = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://[^/?#@\s:]*:)[^\s?#]*@")
_KEYWORD_SECRET = re.compile(r"((?:^|[?&;\s])password=)[^&\s;]*", re.IGNORECASE)
MASK = "***"


def is_database(source: object) -> bool:
    """Whether ``source`` is a database URI rather than a file path."""
    if not isinstance(source, str):
        return False
    match = _SCHEME.match(source)
    return match is not None and match.group(1).lower() in SCHEMES


def masked(text: str) -> str:
    """``text`` with the password of every URI in it (and every ``password=``) replaced by ``***``."""
    return _KEYWORD_SECRET.sub(rf"\g<1>{MASK}", _AUTHORITY_SECRET.sub(rf"\g<1>{MASK}@", text))


@dataclass(frozen=True)
class DatabaseURI:
    """A database source: where it is, which table and which columns."""

    #: "postgresql" or "sqlite".
    kind: str
    #: What the driver connects to (a PostgreSQL URI without our query keys;
    #: a read-only SQLite file URI); holds the password when the URI does.
    target: str
    #: The SQLite file (absolute), or None.
    path: str | None
    table: str
    schema: str | None
    #: Column names set in the query (None: the defaults).
    time: str | None
    point: str | None
    value: str | None
    #: "long", "wide", or None: told from the table's columns.
    layout: str | None
    #: Milliseconds a statement may run (PostgreSQL), or None for the server's setting.
    statement_timeout: int | None
    #: How messages name the source: the URI as given, its password masked.
    name: str
    #: The password written in the URI, to be kept out of every message.
    password: str | None = None

    def hide(self, text: str) -> str:
        """``text`` with this source's password masked, wherever it stands."""
        text = masked(text)
        if self.password:
            for secret in {self.password, urllib.parse.unquote(self.password)}:
                text = text.replace(secret, MASK)
        return text


def _one(query: dict[str, list[str]], key: str, name: str) -> str | None:
    values = query.get(key)
    if not values:
        return None
    if len(values) > 1:
        raise ValueError(f"{name}: names {key!r} twice")
    if values[0] == "" or "\0" in values[0]:
        raise ValueError(f"{name}: {key}= must name something")
    return values[0]


def _check_userinfo(text: str, name: str) -> None:
    """Refuse a user name or password that holds "@", ":" or "/" unencoded."""
    rest = text.partition("://")[2]
    for end in "?#":
        rest = rest.partition(end)[0]
    if rest.startswith("/") or "@" not in rest:
        return
    userinfo = rest[: rest.rindex("@")]
    password = userinfo.partition(":")[2]
    if "@" in userinfo or "/" in userinfo or ":" in password:
        raise ValueError(f"{name}: a user name or password holding '@', ':' or '/' must be percent-encoded "
                         "(%40, %3A, %2F)")


def parse_uri(text: str, base: str | None = None) -> DatabaseURI:
    """The database source that URI ``text`` names; a relative SQLite path is
    taken from the folder ``base`` (default: the working directory).

    Raises ValueError with a one-line message that names the masked URI.
    """
    name = masked(text)
    if "\0" in text:
        raise ValueError(f"{name}: a URI cannot hold a NUL character")
    parts = urllib.parse.urlsplit(text)
    kind = SCHEMES.get(parts.scheme.lower())
    if kind is None:
        raise ValueError(f"{name}: not a database URI (postgresql://... or sqlite:///...)")
    _check_userinfo(text, name)
    try:
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True, strict_parsing=bool(parts.query))
    except ValueError:
        raise ValueError(f"{name}: the query after '?' must be KEY=VALUE pairs joined by '&'") from None
    table = _one(query, "table", name)
    if table is None:
        raise ValueError(f"{name}: names no table: add ?table=NAME")
    layout = _one(query, "layout", name)
    if layout is not None and layout not in LAYOUTS:
        raise ValueError(f"{name}: layout= is 'long' or 'wide', not {layout!r}")
    timeout_text = _one(query, "statement_timeout", name)
    timeout = None
    if timeout_text is not None:
        if not timeout_text.isdigit() or not timeout_text.isascii():
            raise ValueError(f"{name}: statement_timeout= is a whole number of milliseconds, not {timeout_text!r}")
        timeout = int(timeout_text)
    columns = {key: _one(query, key, name) for key in ("schema", "time", "point", "value")}
    if kind == "sqlite":
        if timeout is not None:
            raise ValueError(f"{name}: statement_timeout= is for PostgreSQL")
        others = sorted(set(query) - set(OWN_KEYS))
        if others:
            raise ValueError(f"{name}: unknown key {others[0]!r} in the query of an SQLite URI")
        if parts.netloc:
            raise ValueError(f"{name}: an SQLite URI is sqlite:///relative/path.db or sqlite:////absolute/path.db")
        raw = urllib.parse.unquote(parts.path[1:] if parts.path.startswith("/") else parts.path)
        if raw == "":
            raise ValueError(f"{name}: names no database file")
        path = raw if os.path.isabs(raw) else os.path.join(os.path.abspath(base or os.curdir), raw)
        path = os.path.normpath(path)
        target = "file:" + urllib.parse.quote(path.replace(os.sep, "/")) + "?mode=ro"
        return DatabaseURI(kind, target, path, table, columns["schema"], columns["time"], columns["point"],
                           columns["value"], layout, None, name)
    passed = [(k, v) for k, values in query.items() if k not in OWN_KEYS for v in values]
    # Built by hand: urlunsplit drops the "//" of an empty host (the socket
    # form postgresql:///db?host=/run/postgresql), which libpq then refuses.
    target = f"postgresql://{parts.netloc}{parts.path}"
    if passed:
        target += "?" + urllib.parse.urlencode(passed)
    password = parts.password or None
    if password is None and query.get("password"):
        password = query["password"][0] or None
    return DatabaseURI(kind, target, None, table, columns["schema"], columns["time"], columns["point"],
                       columns["value"], layout, timeout, name, password)


def resolved(text: str, base: str | None) -> str:
    """A database URI with a relative SQLite path made absolute from ``base``
    (the working directory when None); any other source as it is."""
    if not is_database(text):
        return text
    parts = urllib.parse.urlsplit(text)
    if SCHEMES[parts.scheme.lower()] != "sqlite" or parts.netloc:
        return text
    raw = urllib.parse.unquote(parts.path[1:] if parts.path.startswith("/") else parts.path)
    if raw == "" or os.path.isabs(raw):
        return text
    path = os.path.normpath(os.path.join(os.path.abspath(base or os.curdir), raw))
    tail = f"?{parts.query}" if parts.query else ""
    return f"{parts.scheme}:///{urllib.parse.quote(path.replace(os.sep, '/'))}{tail}"


def input_file(source: str) -> str | None:
    """The file a source reads (an SQLite database's file), None for a server."""
    if not is_database(source):
        return source
    try:
        return parse_uri(source).path
    except ValueError:
        return None
