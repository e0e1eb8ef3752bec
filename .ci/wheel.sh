#!/usr/bin/env bash
# Build a wheel of the checkout, install it into a fresh venv whose PATH holds
# no compiler and no build tool, and run the self-test and the README's
# example job from it, outside the checkout.
#
# Usage (from anywhere):  bash .ci/wheel.sh [PYTHON]     (default: python3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${1:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/smote-wheel.XXXXXX")

"$python" -m pip wheel --quiet --no-deps -w "$work/dist" .
wheels=("$work"/dist/smote-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "wheel.sh: expected one wheel, got: ${wheels[*]}" >&2; exit 1; }
wheel=${wheels[0]}
echo "wheel.sh: built $(basename "$wheel")"

# Whatever extension modules the build put in the wheel, each must import
# from the installed wheel below.
mapfile -t modules < <("$python" - "$wheel" <<'PY'
import sys, zipfile
for name in zipfile.ZipFile(sys.argv[1]).namelist():
    if name.endswith((".so", ".pyd")) and ".data/" not in name:
        print(name.split(".", 1)[0].replace("/", "."))
PY
)
[ ${#modules[@]} -gt 0 ] || { echo "wheel.sh: the wheel holds no extension module" >&2; exit 1; }
echo "wheel.sh: extension modules: ${modules[*]}"

"$python" -m venv "$work/venv"
# PATH for the install and the runs: the venv's bin and a few plain tools
# (joblib counts the cores with cat or lscpu), no compiler, no build tool.
mkdir "$work/bin"
for tool in sh cat lscpu uname; do
    if found=$(command -v "$tool"); then ln -s "$found" "$work/bin/$tool"; fi
done
no_tools="$work/venv/bin:$work/bin"
for tool in cc c++ gcc g++ clang clang++ cmake ninja make ld; do
    if PATH=$no_tools command -v "$tool" >/dev/null; then
        echo "wheel.sh: $tool is on the install's PATH" >&2
        exit 1
    fi
done
# Binary packages only: a dependency without a wheel fails here instead of
# being compiled.
env -u CC -u CXX PATH="$no_tools" python -m pip install --quiet --only-binary=:all: "$wheel"

mkdir "$work/run"
cp -R examples "$work/run/examples"
cd "$work/run"
env -u CC -u CXX PATH="$no_tools" python - "${modules[@]}" <<'PY'
import importlib, sys
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    assert "site-packages" in module.__file__, module.__file__
    print(f"wheel.sh: imported {name} from {module.__file__}")
PY
selftest=$(env PATH="$no_tools" smote-selftest)
if [ "$selftest" != "aaa" ]; then
    echo "wheel.sh: smote-selftest printed $selftest, not aaa" >&2
    exit 1
fi
echo "wheel.sh: smote-selftest printed aaa"

# The example job's output is the README's, line for line.
env PATH="$no_tools" smote-job examples/job.json > job.out
awk '/^\$ smote-job examples\/job\.json$/ { on = 1; next } on && /^```/ { exit } on' "$root/README.md" > readme.out
[ -s readme.out ] || { echo "wheel.sh: the README shows no output of smote-job examples/job.json" >&2; exit 1; }
if ! diff -u readme.out job.out; then
    echo "wheel.sh: smote-job examples/job.json does not print the README's table (diff above)" >&2
    exit 1
fi
echo "wheel.sh: smote-job examples/job.json printed the README's table"
cd "$root"
rm -rf "$work"
