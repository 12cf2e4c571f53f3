#!/bin/sh
# Copies the project as a fresh clone would have it, with any changes not yet
# committed, into DIRECTORY (made if need be): every file git tracks or would
# track, none that it ignores; in a copy without git's records, every file
# but those in build trees (build/, build-*/) and Python's caches. Modes are
# git's own (0644, or 0755 for programs and directories), whatever the umask
# of the checkout or of this copy.
#
#   export-tree.sh DIRECTORY
set -eu

project=$(cd "$(dirname "$0")/.." && pwd)
destination=$1
# tar makes the directories it was not given with the umask's modes.
umask 022
mkdir -p "$destination"
if git -C "$project" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$project" && git ls-files -z --cached --others --exclude-standard --deduplicate) |
        (cd "$project" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh)
else
    (cd "$project" && find . -type d \( -name build -o -name 'build-*' -o -name __pycache__ \) -prune -o -type f -print0)
fi | (cd "$project" && tar --null -T - --mode=u+rw,go=rX -cf -) | tar -C "$destination" -xpf -
