#!/usr/bin/env bash
# Build the extension with AddressSanitizer + UndefinedBehaviorSanitizer into
# its own venv and run the whole test suite against it. Any sanitizer report,
# in the test process or in a child interpreter it starts, fails the run.
#
# Usage (from anywhere; works in a fresh clone):  bash .ci/sanitize.sh [pytest args]
# The worker count comes from memory and cores (.ci/workers.py);
# SMOTE_SAN_WORKERS=N sets it.
# Needs g++ with its sanitizer runtimes (libasan, libubsan). For another GCC,
# set CXX (the build's compiler) and SMOTE_SAN_CXX (whose runtimes are
# preloaded) to the same one; clang's runtimes have other names and are not
# found.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

venv=${SMOTE_SANITIZE_VENV:-$root/.venv-asan}
logdir=$(mktemp -d "${TMPDIR:-/tmp}/smote-san.XXXXXX")
started=$(date +%s)

python3 -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
# One install with the test extra, all of it under SMOTE_SANITIZE=ON (a second
# pip install of the checkout would rebuild the module without the sanitizer).
SMOTE_SANITIZE=ON "$venv/bin/python" -m pip install --quiet --no-cache-dir ".[test]"

cxx=${SMOTE_SAN_CXX:-g++}
preload=""
for lib in libasan.so libubsan.so; do
    path=$("$cxx" -print-file-name="$lib")
    if [ ! -e "$path" ]; then
        echo "sanitize.sh: $cxx has no $lib" >&2
        exit 2
    fi
    preload="${preload:+$preload:}$path"
done

# Every extension module the package installed must really carry the sanitizer.
mapfile -t sos < <("$venv/bin/python" - <<'PY'
from importlib.metadata import files
for f in files("smote") or []:
    if f.name.endswith(".so"):
        print(f.locate())
PY
)
if [ ${#sos[@]} -eq 0 ]; then
    echo "sanitize.sh: the installed package has no extension module" >&2
    exit 2
fi
for so in "${sos[@]}"; do
    # grep reads all of nm's output: with -q, nm could die of SIGPIPE under pipefail.
    if ! nm -D "$so" | grep '__asan_' > /dev/null; then
        echo "sanitize.sh: $so is not an ASan build" >&2
        exit 2
    fi
done

# As many workers as memory holds: a sanitized worker with what it starts
# (child interpreters, Dask clusters) peaks at up to 4.6 GiB (docs/robustness.md).
# Read here, after the build, with nothing of ours running but this script.
workers=$("$venv/bin/python" "$root/.ci/workers.py" "sanitized suite" 5632 SMOTE_SAN_WORKERS)

export LD_PRELOAD="$preload"
export PYTHONMALLOC=malloc
# CPython leaks at exit by design, so leak detection stays off. An
# allocation too big to make returns NULL, as the C library's malloc does, so
# that numpy raises MemoryError there instead of ASan ending the process (a
# garbage peer's length prefix asks for exabytes).
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:abort_on_error=0:allocator_may_return_null=1:log_path=$logdir/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logdir/ubsan"

status=0
# Run from outside the checkout so the installed module is the one imported.
# The workers that -n starts inherit the preload and the options. The
# peak_memory plugin reports each worker's peak (Linux).
peaks=$(mktemp -d "${TMPDIR:-/tmp}/smote-san-peaks.XXXXXX")
(cd "$logdir" && PYTHONPATH="$root/.ci" SMOTE_PEAK_DIR="$peaks" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -p peak_memory -n "$workers" \
    "$root/tests" "$@") || status=$?
rm -rf "$peaks"

unset LD_PRELOAD
# A log that only notes an allocation too big to make (returned as NULL, then
# MemoryError) is not a report; every other log is.
reports=()
for log in "$logdir"/*san*; do
    [ -e "$log" ] || continue
    if grep -v -q -E '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' "$log"; then
        reports+=("$log")
    fi
done
if [ ${#reports[@]} -gt 0 ]; then
    echo "sanitize.sh: sanitizer reports:" >&2
    cat "${reports[@]}" >&2
    status=${status/#0/1}
fi
echo "sanitize.sh: finished in $(( $(date +%s) - started ))s with status $status"
[ "$status" -eq 0 ] && rm -rf "$logdir"
exit "$status"
