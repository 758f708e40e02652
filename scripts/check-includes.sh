#!/bin/sh
# Checks the include layering of src/ against the table in docs/architecture.md: a
# module may include modules of its own layer or of a lower one, never a higher one;
# the two programs (src/client, src/server) never include each other; every module has
# a layer; and no modules include each other in a cycle, within a layer or across one
# (a module's header and source count as one module). Prints each offending include,
# and each cycle with the includes that make it, and exits 1 when there is one.
set -eu

# Cycles known to be under repair, each as its modules in sorted order: they are printed
# but do not fail the check. Remove an entry once its cycle is broken.
allowed_cycles=''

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
} | awk -v table="$layers" -v allowed="$allowed_cycles" '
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
        edge(from, to, file ":" line)
    }

    # The module graph: modules in the order first seen, the distinct includes of each.
    function vertex(m) {
        if (!(m in seen)) { seen[m] = 1; order[++modules] = m; fanout[m] = 0 }
    }
    function edge(from, to, where) {
        vertex(from); vertex(to)
        if ((from, to) in where_of) return
        where_of[from, to] = where
        succ[from, ++fanout[from]] = to
    }

    # Strongly connected components (Tarjan): comp[m] numbers the component of m.
    function connect(v,    i, w) {
        number[v] = low[v] = ++counter
        stack[++depth] = v; stacked[v] = 1
        for (i = 1; i <= fanout[v]; i++) {
            w = succ[v, i]
            if (!(w in number)) {
                connect(w)
                if (low[w] < low[v]) low[v] = low[w]
            } else if (stacked[w] && number[w] < low[v]) {
                low[v] = number[w]
            }
        }
        if (low[v] == number[v]) {
            components++
            do {
                w = stack[depth--]; stacked[w] = 0
                comp[w] = components; size[components]++
            } while (w != v)
        }
    }

    # The modules of component c, sorted, separated by one space.
    function members(c,    i, j, n, list, t, out) {
        n = 0
        for (i = 1; i <= modules; i++)
            if (comp[order[i]] == c) list[++n] = order[i]
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
                t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
            }
        out = list[1]
        for (i = 2; i <= n; i++) out = out " " list[i]
        return out
    }

    END {
        n = split(allowed, rows, "\n")
        for (i = 1; i <= n; i++) known[rows[i]] = 1
        for (i = 1; i <= modules; i++)
            if (!(order[i] in number)) connect(order[i])
        for (c = 1; c <= components; c++) {
            if (size[c] < 2) continue
            names = members(c)
            if (names in known) {
                print "include cycle among " names " (known, allowed for now)"
                found[names] = 1
            } else {
                print "include cycle among " names ":"
                bad = 1
            }
            for (i = 1; i <= modules; i++) {
                from = order[i]
                if (comp[from] != c) continue
                for (j = 1; j <= fanout[from]; j++)
                    if (comp[succ[from, j]] == c)
                        print "  " where_of[from, succ[from, j]] ": " from " includes " succ[from, j]
            }
        }
        for (names in known)
            if (names != "" && !(names in found))
                print "the allowed cycle among " names " is gone: take it off allowed_cycles"
        exit bad
    }
'
