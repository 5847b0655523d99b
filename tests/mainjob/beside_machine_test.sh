#!/usr/bin/env bash
# The main job beside the machine's own trace: in a namespace of this test's own, which stands
# for the machine, a system trace buffer is defined and a spooler spools it; scripts/run then
# runs its whole demonstration, with the programs of this build. Afterwards the machine's
# spooler still runs, its buffer is the one defined here, records written before and after the
# job are spooled, and kelhalt still stops the spooler in order.
#   beside_machine_test.sh SOURCE_DIR BIN_DIR
# Exit status 0 passed, 1 failed, 77 skipped (no namespace can be made: nothing was touched).
set -uo pipefail

source=$1
bin=$2
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
private='mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /dev/shm'

if [ "${3:-}" != --inside ]; then
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --ipc --net --mount --fork -- \
            bash -c "$private && exec bash \"\$0\" \"\$1\" \"\$2\" --inside" "$self" "$source" "$bin"
    fi
    if ! unshare --user --map-root-user --ipc --net --mount true 2>/dev/null; then
        echo "skipped: not root, and this kernel lets no user namespace be made"
        exit 77
    fi
    uid=$(id -u)
    gid=$(id -g)
    exec unshare --user --map-root-user --ipc --net --mount --fork -- \
        bash -c "$private && exec unshare --user --map-user=$uid --map-group=$gid -- \
                 bash \"\$0\" \"\$1\" \"\$2\" --inside" "$self" "$source" "$bin"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-mainjob.XXXXXX") || exit 1
spooler=
defined=no
CleanUp()
{
    [ -n "$spooler" ] && kill -KILL "$spooler" 2>/dev/null
    [ "$defined" = yes ] && "$bin/keltrace" off 2>/dev/null
    rm -rf "$work"
}
trap CleanUp EXIT

Fail()
{
    echo "FAIL: $*"
    for log in "$work"/machine/kelvard.log "$work"/run.out; do
        if [ -f "$log" ]; then
            echo "---- $log"
            cat "$log"
        fi
    done
    exit 1
}

# The number behind "NAME: " in keltrace status, or nothing when the buffer is gone.
StatusValue()
{
    timeout 10 "$bin/keltrace" status 2>/dev/null | sed -n "s/^$1: //p"
}

# Polls the condition (a command) every 20 ms for up to $1 seconds.
WaitUntil()
{
    local limit=$1 deadline
    shift
    deadline=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}
Copied()
{
    [ "$(StatusValue copies)" -gt 0 ] 2>/dev/null
}
AllCopied()
{
    local written
    written=$(StatusValue "records written")
    [ -n "$written" ] && [ "$(StatusValue "records copied")" = "$written" ]
}
Ended()
{
    ! kill -0 "$spooler" 2>/dev/null
}

# The machine: a buffer of its own shape, a spooler that copies it, and a record in it.
"$bin/keltrace" on --size 16384 --blocks 4 >/dev/null || Fail "keltrace on"
defined=yes
mkdir "$work/machine"
# Every half second, into 60 files: the ring is not re-used within the 30 s the test may take.
(cd "$work/machine" && exec "$bin/kelvard" /T500 /F60 /Q >kelvard.log 2>&1) &
spooler=$!
WaitUntil 10 Copied || Fail "the machine's spooler made no copy within 10 s"
"$bin/keltrace" emit "before the main job" >/dev/null || Fail "keltrace emit"

# The main job, with a bound: on the machine's objects it would stop this spooler or hang. Its
# source is the load generator: an ftrace instance of the kernel source would be seen by the
# kernel tests that run meanwhile.
KEL_RUN_BIN_DIR=$bin KEL_RUN_DIR=$work/run KEL_RUN_SECONDS=1 KEL_RUN_SOURCE=generator \
    timeout --kill-after=5 120 "$source/scripts/run" >"$work/run.out" 2>&1
rc=$?
kill -0 "$spooler" 2>/dev/null || Fail "the machine's spooler no longer runs after scripts/run"
[ "$rc" -eq 0 ] || Fail "scripts/run ended with exit code $rc"
grep -q '^kept: ' "$work/run.out" || Fail "scripts/run did not say what it kept"
grep -q '^== kelvard ended with exit code 0;' "$work/run.out" ||
    Fail "the main job's own spooler did not end with exit code 0"
[ "$(StatusValue size)" = 16384 ] && [ "$(StatusValue blocks)" = 4 ] ||
    Fail "the machine's buffer is not the one defined before scripts/run"
[ "$(StatusValue 'synchronous reader')" = none ] ||
    Fail "something registered as the synchronous reader of the machine's buffer"
"$bin/keltrace" emit "after the main job" >/dev/null || Fail "keltrace emit after the main job"
WaitUntil 10 AllCopied || Fail "the machine's spooler did not copy every record within 10 s"

"$bin/kelhalt" || Fail "kelhalt could not stop the machine's spooler (exit code $?)"
WaitUntil 30 Ended || Fail "the machine's spooler did not end within 30 s after kelhalt"
rc=0
wait "$spooler" || rc=$?
spooler=
[ "$rc" -eq 0 ] || Fail "the machine's spooler ended with exit code $rc"
grep -q '^KELVARD termination requested$' "$work/machine/kelvard.log" ||
    Fail "the machine's spooler was not stopped by kelhalt"

cd "$work/machine" || Fail "cd"
"$bin/kelvard" /C >/dev/null || Fail "kelvard /C of the machine's spool files"
"$bin/kelfmt" TRACEBUF.TRC >events.txt 2>/dev/null || Fail "kelfmt of the machine's spool files"
for text in "before the main job" "after the main job"; do
    grep -q "\"$text\"\$" events.txt || Fail "the machine's spool files lack the record \"$text\""
done
echo "passed"
