#!/usr/bin/env bash
# The test suite on each Python named, one after another, each in a fresh venv
# of its own (.venv-pyX.Y) with the package built and installed from the
# checkout with its test extra.
#
# Usage (from anywhere):  bash .ci/pythons.sh [X.Y ...]     (default: 3.10 3.11 3.12 3.13)
# A version is pyenv's (`pyenv prefix X.Y`) or pythonX.Y on PATH. One that is
# not on the machine fails the run before anything is built: the versions are
# the ones the package supports, and a silent skip would pass untested.
# HYPOTHESIS_PROFILE passes through (dev, the quick one, unless set);
# SMOTE_CI_WORKERS=N sets the worker count (.ci/workers.py otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

export HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-dev}
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)

find_python() {
    local v=$1 prefix
    if command -v pyenv >/dev/null && prefix=$(pyenv prefix "$v" 2>/dev/null) \
        && [ -x "$prefix/bin/python$v" ]; then
        echo "$prefix/bin/python$v"
    elif command -v "python$v" >/dev/null && "python$v" -c '' 2>/dev/null; then
        command -v "python$v"
    else
        return 1
    fi
}

declare -A python
missing=()
for v in "${versions[@]}"; do
    if found=$(find_python "$v"); then
        python[$v]=$found
    else
        missing+=("$v")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "pythons.sh: Python ${missing[*]} not found (neither pyenv's nor python${missing[0]} on PATH);" \
        "install it (pyenv install ${missing[0]}) or name only the versions at hand" >&2
    exit 1
fi

failed=()
for v in "${versions[@]}"; do
    started=$(date +%s)
    venv=$root/.venv-py$v
    echo "pythons.sh: Python $v (${python[$v]}), profile $HYPOTHESIS_PROFILE"
    "${python[$v]}" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet ".[test]"
    # Each run reads the memory at hand when it starts (workers up to 1.4 GiB).
    workers=$("$venv/bin/python" .ci/workers.py "Python $v suite" 1792 SMOTE_CI_WORKERS)
    status=0
    "$venv/bin/python" -m pytest -p no:cacheprovider -q -n "$workers" || status=$?
    echo "pythons.sh: Python $v finished in $(( $(date +%s) - started ))s with status $status"
    [ "$status" -eq 0 ] || failed+=("$v")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "pythons.sh: the suite failed on Python ${failed[*]}" >&2
    exit 1
fi
