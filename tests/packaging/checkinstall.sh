#!/usr/bin/env bash
# Installs the build into a prefix of its own and checks what packaging puts there: each manual
# page is installed and renders without warnings, it documents every option (and command) that
# its program's help shows, and the systemd unit names the installed programs by absolute path.
#   checkinstall.sh BUILD_DIR
set -uo pipefail

build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kel-packaging.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! command -v groff >/dev/null; then
    echo "FAIL: groff not found (scripts/install-deps installs groff-base)"
    exit 1
fi
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    rm -f "$prefix.log"
    echo "FAIL: cmake --install into $prefix"
    exit 1
fi
rm -f "$prefix.log"
bin=$prefix/bin

# Option tokens in a --help text: -x and --long-name words, standing at the start of a line or
# behind a blank or one of [ ( | (so that "keltrace-PID" and " -- " are no options).
long_help_options() {
    grep -oE '(^|[][ (|])--?[a-z][a-z-]*' | sed -E 's/^[][ (|]//' | sort -u
}
# kelvard's help lists its options as "    /Xy Specifies ...".
kelvard_help_options() {
    grep -E '^    /' | awk '{ print $1 }' | sort -u
}
# keltrace's commands: the two-blank lines between "Commands:" and "Options:".
keltrace_help_commands() {
    awk '/^Commands:/ { inside = 1; next } /^Options:/ { inside = 0 } inside && /^  [a-z]/ { print $1 }'
}

# The page as text, wide enough that no tag is wrapped.
render() {
    groff -man -Tascii -P-cbou -rLL=200n "$1" 2>/dev/null
}
# The option words of the tags in section $2 of a rendered page: tags stand 7 blanks in (.TP),
# and the tag's words that begin with - or / are its options ("-e, --event NAME" gives -e and
# --event).
documented_options() {
    awk -v section="$1" '
        /^[A-Z]/ { inside = ($0 == section); next }
        inside && /^       [^ ]/ {
            for (i = 1; i <= NF; i++) {
                word = $i
                sub(/,$/, "", word)
                if (word !~ /^[-\/]/) break
                print word
            }
        }'
}
# The first word of each tag in section $1: the commands of keltrace.
documented_commands() {
    awk -v section="$1" '/^[A-Z]/ { inside = ($0 == section); next }
                         inside && /^       [^ ]/ { print $1 }'
}

# program  section  help arguments  what the help lists
pages=(
    "kelvard 8 /? kelvard_help_options"
    "kelhalt 8 --help long_help_options"
    "keltrace 1 --help long_help_options"
    "keltrace 1 --help keltrace_help_commands"
    "kelfmt 1 --help long_help_options"
)
for row in "${pages[@]}"; do
    read -r program section helpArguments listing <<<"$row"
    page=$prefix/share/man/man$section/$program.$section
    if [ ! -f "$page" ]; then
        fail "$program($section) not installed at $page"
        continue
    fi
    if [ "$page" != "${lastPage:-}" ]; then
        warnings=$(groff -man -ww -z "$page" 2>&1)
        if [ $? -ne 0 ] || [ -n "$warnings" ]; then
            fail "$program($section) does not render cleanly: $warnings"
        fi
        lastPage=$page
    fi
    [ "$listing" = - ] && continue
    helpText=$("$bin/$program" "$helpArguments" 2>&1)
    if [ $? -ne 0 ]; then
        fail "$program $helpArguments did not exit 0"
    fi
    wanted=$($listing <<<"$helpText")
    if [ -z "$wanted" ]; then
        fail "$program $helpArguments: $listing found nothing in the help text"
        continue
    fi
    if [ "$listing" = keltrace_help_commands ]; then
        documented=$(render "$page" | documented_commands COMMANDS)
    else
        documented=$(render "$page" | documented_options OPTIONS)
    fi
    for token in $wanted; do
        if ! grep -qxF -- "$token" <<<"$documented"; then
            fail "$program($section) has no OPTIONS or COMMANDS entry for '$token' of its help"
        fi
    done
done

unit=$prefix/lib/systemd/system/kelvard.service
if [ ! -f "$unit" ]; then
    fail "kelvard.service not installed at $unit"
else
    # key  what its value must hold
    unitLines=(
        "ExecStart=$bin/kelvard "
        "ExecStop=-$bin/kelhalt"
        "WorkingDirectory=/var/lib/kelvard"
        "StateDirectory=kelvard"
    )
    for line in "${unitLines[@]}"; do
        if ! grep -q "^$line" "$unit"; then
            fail "kelvard.service has no line beginning '$line'"
        fi
    done
    if ! grep -E '^ExecStartPre=' "$unit" | grep -qF "\"$bin/keltrace\" on"; then
        fail "kelvard.service does not define the buffer with $bin/keltrace on before the start"
    fi
    if grep -qE '@[A-Z_]+@' "$unit"; then
        fail "kelvard.service keeps a placeholder: $(grep -E '@[A-Z_]+@' "$unit")"
    fi
    if grep -qE '^(PrivateNetwork|PrivateIPC|PrivateTmp|PrivateDevices|RestrictRealtime)=yes' "$unit"; then
        fail "kelvard.service separates the spooler from the buffer, kelhalt or real-time scheduling"
    fi
    if command -v systemd-analyze >/dev/null; then
        # MANPATH lets verify find the Documentation= pages in this prefix.
        verify=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1)
        if [ $? -ne 0 ] || [ -n "$verify" ]; then
            fail "systemd-analyze verify kelvard.service: $verify"
        fi
    else
        echo "note: systemd-analyze not found, kelvard.service not verified"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "packaging: $failures checks failed"
    exit 1
fi
echo "packaging: all checks passed"
