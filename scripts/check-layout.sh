#!/usr/bin/env bash
# Checks that every include of the sources points down the floors: a folder
# may include its own files and folders on lower floors, never a folder on its
# own floor or above. Prints each offending include and fails when one exists,
# or when a folder under src/ has no floor yet (add it below, and to the
# README's layout section).
#   scripts/check-layout.sh [source root]     (default: the checkout's src/)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}

# Lower first; the folders of one line share a floor.
floors=(
    "platform"
    "ipc"
    "report datacenter"
    "daemon"
    "net"
    "lan"
    "device cloud"
    "datacenter_manager"
    "app"
)

floor_list=""
for i in "${!floors[@]}"; do
    for folder in ${floors[$i]}; do floor_list+="$folder=$i "; done
done

cd "$root"
missing=0
for dir in */; do
    dir=${dir%/}
    [[ " $floor_list" == *" $dir="* ]] && continue
    echo "src/$dir has no floor in scripts/check-layout.sh"
    missing=1
done

# file:line:#include "folder/…" for every source; the awk keeps the offenders.
violations=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
        '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' . |
    awk -v floors="$floor_list" '
        BEGIN {
            n = split(floors, pairs, " ")
            for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); floor[kv[1]] = kv[2] }
        }
        function folder_of(path,    parts) {
            split(path, parts, "/")
            return parts[1]
        }
        {
            file = $0; sub(/:.*/, "", file); sub(/^\.\//, "", file)
            target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
            from = folder_of(file); to = folder_of(target)
            if (!(from in floor) || from == to) next
            if (!(to in floor)) { print "src/" substr($0, 3) "  (unknown folder " to ")"; next }
            if (floor[to] >= floor[from]) print "src/" substr($0, 3) "  (" from " -> " to ")"
        }')

if [[ -n "$violations" ]]; then
    echo "includes that do not point down the floors:"
    echo "$violations"
    exit 1
fi
[[ $missing == 0 ]] || exit 1
echo "layout: every include points down the floors"
