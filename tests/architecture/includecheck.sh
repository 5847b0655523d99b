#!/usr/bin/env bash
# Holds the tree to its architecture: reads the table "Who may include whom" of
# docs/architecture.md and every #include "..." line of the folders it names, and fails on an
# include the table does not allow: a folder that is not below, another folder's internal/
# header, an include through ".." or of a file that belongs to no folder, a source file outside
# every folder of the table (tests/ and bench/ aside), and a loop in the table or in the
# includes. Prints one line for each, "file:line: what", and exits 1 when there is any.
#   includecheck.sh TREE
set -uo pipefail

tree=${1:?usage: includecheck.sh TREE}
doc=$tree/docs/architecture.md
if [ ! -r "$doc" ]; then
    echo "$doc: not found"
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-includes.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The table: one line per folder, "folder allowed...", folders and allowed entries without
# their backticks. Rows stand between the heading "## Who may include whom" and the next one.
awk '
    /^## / { inside = ($0 == "## Who may include whom"); next }
    inside && /^\| `[^`]+\/` \|/ {
        split($0, cells, "|")
        folder = cells[2]; gsub(/[ `]/, "", folder)
        line = folder
        rest = cells[3]
        while (match(rest, /`[^`]+`/)) {
            line = line " " substr(rest, RSTART + 1, RLENGTH - 2)
            rest = substr(rest, RSTART + RLENGTH)
        }
        print line
    }' "$doc" >"$work/table"
if [ ! -s "$work/table" ]; then
    echo "$doc: no table \"Who may include whom\""
    exit 1
fi

# The source files of the tree, relative to it: every C++ file but those of the tests, the
# benchmarks and build directories.
(cd "$tree" && find . \( -name .git -o -name 'build*' -o -path ./tests -o -path ./bench \) \
     -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort) \
    >"$work/files"

# Every include line of them: "file line path".
touch "$work/includes"
if [ -s "$work/files" ]; then
    (cd "$tree" && xargs -d '\n' awk '
        match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
            text = substr($0, RSTART, RLENGTH)
            sub(/^[^"]*"/, "", text)
            sub(/"$/, "", text)
            print FILENAME, FNR, text
        }' <"$work/files" >"$work/includes") || exit 1
fi

awk -v tableFile="$work/table" -v edgesFile="$work/edges" -v tableEdgesFile="$work/tableEdges" '
    # The folder of a path: the longest folder of the table that it lies in; "" for none.
    function folderOf(path,    f, best) {
        best = ""
        for (f in allowed) {
            if (index(path, f) == 1 && length(f) > length(best)) {
                best = f
            }
        }
        return best
    }
    function dirOf(path) {
        if (path !~ /\//) {
            return ""
        }
        sub(/\/[^\/]*$/, "", path)
        return path "/"
    }
    BEGIN {
        while ((getline line < tableFile) > 0) {
            n = split(line, words, " ")
            allowed[words[1]] = ""
            for (i = 2; i <= n; i++) {
                allowed[words[1]] = allowed[words[1]] " " words[i]
            }
        }
        for (f in allowed) {
            n = split(allowed[f], words, " ")
            for (i = 1; i <= n; i++) {
                target = words[i] ~ /\/$/ ? words[i] : folderOf(words[i])
                if (target == "") {
                    print "docs/architecture.md: " f " may include " words[i] \
                          ", which belongs to no folder of the table"
                    bad = 1
                } else {
                    print f, target > tableEdgesFile
                }
            }
            print f, f > tableEdgesFile
        }
        close(tableEdgesFile)
    }
    FNR == NR {
        # The list of files: each must lie in a folder of the table.
        if (folderOf($0) == "") {
            print $0 ": lies in no folder of docs/architecture.md"
            bad = 1
        }
        next
    }
    {
        file = $1; line = $2; path = $3
        from = folderOf(file)
        if (from == "") {
            next
        }
        where = file ":" line ": "
        if (path ~ /(^|\/)\.\.?\//) {
            print where "includes \"" path "\" through a relative path; name it from the top"
            bad = 1
            next
        }
        # A bare name is a header beside the file.
        target = path ~ /\// ? path : dirOf(file) path
        to = folderOf(target)
        if (to == "") {
            print where "includes \"" path "\", which belongs to no folder of the table"
            bad = 1
            next
        }
        if (to == from) {
            next
        }
        print from, to > edgesFile
        if (index(target, to "internal/") == 1) {
            print where "includes \"" path "\", an internal header of " to
            bad = 1
            next
        }
        n = split(allowed[from], words, " ")
        for (i = 1; i <= n; i++) {
            if (words[i] == to || words[i] == target) {
                next
            }
        }
        print where from " may not include " to " (\"" path "\")"
        bad = 1
    }
    END {
        close(edgesFile)
        exit bad
    }' "$work/files" "$work/includes"
status=$?

# Loops: tsort names the folders of one when it finds it.
touch "$work/edges"
for edges in tableEdges edges; do
    if ! tsort "$work/$edges" >/dev/null 2>"$work/loop"; then
        what="the includes"
        [ "$edges" = tableEdges ] && what="the table of docs/architecture.md"
        echo "a loop in $what: $(grep -v 'input contains a loop' "$work/loop" |
                                 sed 's/^tsort: //' | tr '\n' ' ')"
        status=1
    fi
done
exit "$status"
