#!/bin/sh
# Checks the include layering of src/ against the table in docs/architecture.md: a
# module may include modules of its own layer or of a lower one, never a higher one;
# the two programs (src/client, src/server) never include each other; and every module
# has a layer. Prints each offending include and exits 1 when there is one.
set -eu

cd "$(dirname "$0")/.."

doc=docs/architecture.md
[ -f "$doc" ] || { echo "check-includes: $doc is missing" >&2; exit 1; }

# The layer table: the lines of the block fenced by "```layers" and "```", each
# "<layer number> <module> <module> ...".
layers=$(awk '/^```layers$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$doc")
[ -n "$layers" ] || { echo "check-includes: no layer table in $doc" >&2; exit 1; }

find src \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort | {
    while read -r file; do
        module=${file#src/}
        module=${module%.*}
        echo "$file 0 $module $module"
        grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
            sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' |
            while read -r line header; do
                echo "$file $line $module ${header%.h}"
            done
    done
} | awk -v table="$layers" '
    BEGIN {
        n = split(table, rows, "\n")
        for (i = 1; i <= n; i++) {
            count = split(rows[i], words, " ")
            for (j = 2; j <= count; j++)
                layer[words[j]] = words[1]
        }
    }
    function program(m) { return m ~ /^client\// ? "client" : m ~ /^server\// ? "server" : "" }
    {
        file = $1; line = $2; from = $3; to = $4
        if (!(from in layer)) {
            if (!(from in told)) print file ": module " from " has no layer in the table"
            told[from] = 1; bad = 1; next
        }
        if (from == to)
            next
        if (!(to in layer)) {
            print file ":" line ": includes " to ", which has no layer in the table"
            bad = 1; next
        }
        if (program(from) != "" && program(to) != "" && program(from) != program(to)) {
            print file ":" line ": " from " includes " to " of the other program"
            bad = 1; next
        }
        if (layer[to] + 0 > layer[from] + 0) {
            print file ":" line ": " from " (layer " layer[from] ") includes " to \
                  " (layer " layer[to] ")"
            bad = 1
        }
    }
    END { exit bad }
'
