#!/bin/sh
# Debian's package pipeline (tools/package-pipeline.sh) in a fresh root of
# each release named, made under DIRECTORY with release-root.sh; then every
# job's verdict and time, a column per release. Exits 0 only when every job
# passed on every release. Needs root.
#
#   check-package.sh DIRECTORY RELEASE...
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 DIRECTORY RELEASE..." >&2
    exit 2
fi
project=$(cd "$(dirname "$0")/.." && pwd)
directory=$1
shift
# Inside each root, where the builders may read and write.
inside=/srv/package-pipeline

mkdir -p "$directory"
status=0
for release; do
    root=$directory/package-$release
    jobs=$directory/package-$release.jobs
    begin=$(date +%s)
    sh "$project/tools/release-root.sh" "$release" "$root" "sh tools/package-pipeline.sh $inside" || status=1
    elapsed=$(($(date +%s) - begin))
    if [ -s "$root$inside/jobs" ]; then
        # What the pipeline's jobs did not take went on making the root.
        awk -F '\t' -v elapsed="$elapsed" '{ used += $3 } END { printf "fresh root\tpass\t%d\n", elapsed - used }' \
            "$root$inside/jobs" >"$jobs"
        cat "$root$inside/jobs" >>"$jobs"
    else
        printf 'fresh root\tfail\t%d\n' "$elapsed" >"$jobs"
        status=1
    fi
    echo "Logs of each job on $release: $root$inside/logs"
done

echo
echo "Debian's package pipeline: verdict and seconds of each job, per release"
for release; do
    printf '%s\t%s\n' "$release" "$directory/package-$release.jobs"
done | awk -F '\t' '
    { releases[++count] = $1
      while ((getline line < $2) > 0) {
          split(line, field, "\t")
          if (!(field[1] in seen)) { seen[field[1]] = 1; order[++jobs] = field[1] }
          cell[field[1], $1] = sprintf("%-4s %5d s", field[2], field[3])
      } }
    END {
        printf "  %-28s", "job"
        for (r = 1; r <= count; r++) printf "  %-12s", releases[r]
        printf "\n"
        for (j = 1; j <= jobs; j++) {
            printf "  %-28s", order[j]
            for (r = 1; r <= count; r++) {
                c = cell[order[j], releases[r]]
                printf "  %-12s", c == "" ? "-" : c
            }
            printf "\n"
        } }'
exit "$status"
