#!/usr/bin/env bash
# Shows that the include check fails where it must: on a copy of the tree's folders and of
# docs/architecture.md, it first passes; then, for each case, one bad include (or one bad row
# of the table) is planted in a fresh copy, and the check must fail with a line that names it.
#   plantedfaults.sh SOURCE_DIR
set -uo pipefail

source=${1:?usage: plantedfaults.sh SOURCE_DIR}
check=$(dirname "$0")/includecheck.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-planted.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh copy of what the check reads, in $work/tree.
copyTree() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/docs" || exit 1
    (cd "$source" && find . \( -name .git -o -name 'build*' -o -path ./tests -o -path ./bench \) \
         -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print |
         xargs cp --parents -t "$work/tree") || exit 1
    cp "$source/docs/architecture.md" "$work/tree/docs/" || exit 1
}

# Appends an include line to a file of the copy.
plantInclude() {
    printf '#include "%s"\n' "$2" >>"$work/tree/$1"
}

# Runs the check on the copy: it must fail, and a line of its output must hold `expected`.
expectFailure() {
    local what=$1 expected=$2
    local output status
    output=$(bash "$check" "$work/tree" 2>&1)
    status=$?
    if [ "$status" -eq 0 ]; then
        echo "FAIL: $what: the check passed"
        failures=$((failures + 1))
    elif ! grep -qF -- "$expected" <<<"$output"; then
        echo "FAIL: $what: no line says '$expected'; the check said:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: $what: $(grep -F -- "$expected" <<<"$output" | head -n 1)"
    fi
}

copyTree
if ! output=$(bash "$check" "$work/tree" 2>&1); then
    echo "FAIL: the unchanged copy does not pass:"
    echo "$output"
    exit 1
fi

copyTree
plantInclude tracefile/record.h tracefacility/facility.h
expectFailure "an upward include" \
    'tracefile/ may not include tracefacility/ ("tracefacility/facility.h")'

copyTree
plantInclude tools/kelfmt/run.cpp spooler/options.h
expectFailure "an include across, to a folder not below" \
    'tools/kelfmt/ may not include spooler/ ("spooler/options.h")'

copyTree
plantInclude tools/keltrace/emit.cpp tracefacility/internal/lock.h
expectFailure "another folder's internal header" \
    'includes "tracefacility/internal/lock.h", an internal header of tracefacility/'

copyTree
plantInclude stopper/kelhalt.cpp spooler/options.h
expectFailure "a header of the spooler that kelhalt may not take" \
    'stopper/ may not include spooler/ ("spooler/options.h")'

copyTree
plantInclude tools/kelfmt/run.cpp ../platform/os2def.h
expectFailure "an include through .." \
    'includes "../platform/os2def.h" through a relative path'

copyTree
mkdir -p "$work/tree/traceviewer"
printf '#include "tracefile/record.h"\n' >"$work/tree/traceviewer/view.cpp"
expectFailure "a folder missing from the table" \
    'traceviewer/view.cpp: lies in no folder of docs/architecture.md'

copyTree
sed -i 's/^| `tracefile\/` | |$/| `tracefile\/` | `spooler\/` |/' "$work/tree/docs/architecture.md"
expectFailure "a loop in the table" \
    'a loop in the table of docs/architecture.md'

copyTree
sed -i 's/^| `tracefile\/` | |$/| `tracefile\/` | `tracefacility\/` |/' \
    "$work/tree/docs/architecture.md"
plantInclude tracefile/record.h tracefacility/facility.h
expectFailure "a loop in the includes" \
    'a loop in the includes'

if [ "$failures" -ne 0 ]; then
    echo "$failures planted faults were not caught"
    exit 1
fi
