# shellcheck shell=bash
# What every benchmark script shares; sourced, not run. It builds and installs the programs
# (build-bench/, or $KEL_BENCH_BUILD_DIR), makes a work directory and, on any exit (also a
# failure, Ctrl+C or SIGTERM), stops what the script started, removes the system trace buffer
# and the work directory.
#
# Each script prints what it measured for a reader, and last one machine-readable line
#   ROW<TAB>name<TAB>figure<TAB>baseline<TAB>ratio and notes
# which bench/all collects into its table. With --quick as first argument, or BENCH_QUICK=1
# in the environment, a script runs fewer and shorter repetitions.
set -euo pipefail

benchRoot=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
benchBuild=${KEL_BENCH_BUILD_DIR:-$benchRoot/build-bench}
quick=${BENCH_QUICK:-0}
if [ "${1:-}" = --quick ]; then
    quick=1
fi
bin=$benchBuild/install/bin
work=
startedPids=()

# Builds the programs without tests and installs them under $benchBuild/install.
BuildPrograms()
{
    "$benchRoot/scripts/install-deps" bench
    cmake -S "$benchRoot" -B "$benchBuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKEL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$benchBuild" -j 6 >/dev/null
    cmake --install "$benchBuild" --prefix "$benchBuild/install" >/dev/null
}

# Remembers a background process so that the exit handler ends it.
Started()
{
    startedPids+=("$1")
}

# Ends a process that was started here: SIGTERM (the spooler and the generator end in order on
# it), SIGKILL if it is still there after two seconds.
EndProcess()
{
    local pid=$1 tries=0
    kill -TERM "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 20 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

CleanUp()
{
    local pid
    trap - EXIT INT TERM
    # A spooler under /usr/bin/time is not reached by a signal to time; kelhalt reaches it.
    if [ ${#startedPids[@]} -gt 0 ] && [ -x "$bin/kelhalt" ]; then
        "$bin/kelhalt" >/dev/null 2>&1 || true
    fi
    for pid in "${startedPids[@]}"; do
        EndProcess "$pid"
    done
    if [ -x "$bin/keltrace" ]; then
        "$bin/keltrace" off >/dev/null 2>&1 || true
    fi
    if [ -n "$work" ]; then
        rm -rf "$work"
    fi
}

# Builds, makes the work directory, arms the exit handler and defines a fresh system trace
# buffer with the keltrace on options given.
StartBench()
{
    trap CleanUp EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if [ "${KEL_BENCH_NO_BUILD:-0}" != 1 ]; then
        BuildPrograms
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/kelbench.XXXXXX")
    "$bin/keltrace" off >/dev/null 2>&1 || true
    "$bin/keltrace" on "$@" >/dev/null
}

# The baseline's programs, built from another commit (main, or $KEL_BENCH_BASELINE) under
# $benchBuild/baseline, for benchmarks that run this build beside it: once, and again when the
# commit moved. Sets baseline, baseBuild and baseBin.
BuildBaseline()
{
    local commit
    baseline=${KEL_BENCH_BASELINE:-main}
    baseBuild=$benchBuild/baseline
    baseBin=$baseBuild/install/bin
    commit=$(git -C "$benchRoot" rev-parse "$baseline^{commit}")
    if [ -x "$baseBin/keltrace" ] && [ "$(cat "$baseBuild/commit" 2>/dev/null)" = "$commit" ]; then
        return
    fi
    rm -rf "$baseBuild"
    mkdir -p "$baseBuild/source"
    git -C "$benchRoot" archive "$commit" | tar -x -C "$baseBuild/source"
    cmake -S "$baseBuild/source" -B "$baseBuild/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKEL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$baseBuild/build" -j 6 >/dev/null
    cmake --install "$baseBuild/build" --prefix "$baseBuild/install" >/dev/null
    echo "$commit" >"$baseBuild/commit"
}

# Waits until the command succeeds, at most $1 seconds; fails the script otherwise.
WaitFor()
{
    local seconds=$1 tries=0
    shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt $((seconds * 20)) ]; then
            echo "bench: gave up waiting for: $*" >&2
            return 1
        fi
        sleep 0.05
    done
}

# The synchronous reader is registered (the spooler is ready in /B mode).
SynchronousReaderRegistered()
{
    "$bin/keltrace" status | grep -q '^synchronous reader: [0-9]'
}

# The asynchronous spooler has made its first copy, which only marks where its passes begin:
# records written before it are not spooled.
FirstCopyMade()
{
    [ "$(StatusCounter copies)" -ge 1 ]
}

# Nanoseconds of CPU that all threads of a process have used so far.
CpuNanoseconds()
{
    cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%.0f\n", n}'
}

# The median of the numbers on standard input, one a line.
Median()
{
    sort -g | awk '{a[NR] = $1} END {if (NR == 0) exit 1; print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# Median seconds of each command of a hyperfine CSV export, in the order run, one a line.
HyperfineMedians()
{
    awk -F, 'NR > 1 {print $4}' "$1"
}

# The machine-readable line for bench/all.
Row()
{
    printf 'ROW\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4"
}

# Seconds as milliseconds with one decimal.
Milliseconds()
{
    awk -v t="$1" 'BEGIN {printf "%.1f", t * 1000}'
}

# One counter of keltrace status, by its name.
StatusCounter()
{
    "$bin/keltrace" status | sed -n "s/^$1: \([0-9]*\).*/\1/p"
}
