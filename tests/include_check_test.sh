#!/bin/sh
# The include check (scripts/check-includes.sh) on small planted trees and on the real
# one: it passes on a sound tree, fails on a cycle of includes within a layer (naming
# the cycle and its includes), on a longer cycle and on an upward include, and passes
# on the tree it checks in the repository.
#   include_check_test.sh <source dir>
set -eu

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# A tree of three modules in two layers: shared/a and shared/b (layer 0), shared/c (1).
plant() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/scripts" "$work/tree/docs" "$work/tree/src/shared"
    cp "$source_dir/scripts/check-includes.sh" "$work/tree/scripts/"
    printf '# Layers\n\n```layers\n0 shared/a shared/b\n1 shared/c\n```\n' \
        >"$work/tree/docs/architecture.md"
    for module in a b c; do
        printf '#pragma once\n' >"$work/tree/src/shared/$module.h"
        printf '#include "shared/%s.h"\n' "$module" >"$work/tree/src/shared/$module.cpp"
    done
    printf '#include "shared/a.h"\n' >>"$work/tree/src/shared/c.cpp"
    printf '#include "shared/b.h"\n' >>"$work/tree/src/shared/a.cpp"
}

# check <name> <expected exit status> [<text the output must hold>]
check() {
    set +e
    output=$(sh "$work/tree/scripts/check-includes.sh" 2>&1)
    status=$?
    set -e
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, expected $2; output: $output"
    if [ $# -ge 3 ]; then
        case "$output" in
        *"$3"*) ;;
        *) fail "$1: output does not say \"$3\": $output" ;;
        esac
    fi
}

plant
check "sound tree" 0

plant
printf '#include "shared/a.h"\n' >>"$work/tree/src/shared/b.h"
check "cycle of two in one layer" 1 "include cycle among shared/a shared/b:"
check "cycle of two in one layer" 1 "src/shared/b.h:2: shared/b includes shared/a"

plant
printf '#include "shared/c.h"\n' >>"$work/tree/src/shared/b.cpp"
check "upward include" 1 "shared/b (layer 0) includes shared/c (layer 1)"

plant
printf '```layers\n0 shared/a shared/b shared/c\n```\n' >"$work/tree/docs/architecture.md"
printf '#include "shared/c.h"\n' >>"$work/tree/src/shared/b.cpp"
check "cycle of three" 1 "include cycle among shared/a shared/b shared/c:"

# The real tree.
output=$(sh "$source_dir/scripts/check-includes.sh" 2>&1) ||
    fail "the repository's tree: $output"

[ "$failures" -eq 0 ] || exit 1
echo "include check: all cases passed"
