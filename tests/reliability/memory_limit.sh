#!/usr/bin/env bash
# Runs travik-cli on a workbook under address-space limits (ulimit -v, in KB) and checks that
# every run ends with an exit status of its own (0 done, 1 failed with a message), never a
# signal, and leaves no temporary folder or "<output>.tmp" behind. Prints the smallest limit at
# which the job still completed with every picture resized or skipped. Then checks that a job
# whose threads cannot start fails with a message.
#
#   memory_limit.sh TRAVIK_CLI WORKBOOK [LIMIT_KB ...]
set -euo pipefail

cli=$1
workbook=$2
shift 2
limits=("$@")
if [ ${#limits[@]} -eq 0 ]; then
    limits=(2000000 1000000 700000 600000 500000 450000 400000 350000 300000 250000)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/home"
status=0
smallest=""
for limit in "${limits[@]}"; do
    rm -f "$work/out.xlsx"
    set +e
    (
        ulimit -v "$limit"
        HOME="$work/home" TMPDIR="$work/tmp" "$cli" "$workbook" "$work/out.xlsx" \
            --max-width 1600 --max-height 1200 >"$work/stdout" 2>"$work/stderr"
    )
    code=$?
    set -e
    summary=$(grep -E '^(Resized|已缩小|已縮小)' "$work/stdout" || true)
    failed=$(grep -c '^\[ERROR\]' "$work/stdout" || true)
    echo "ulimit -v $limit: exit $code, $failed pictures failed; ${summary:-no summary}"
    if [ "$code" -gt 1 ]; then
        echo "  FAIL: ended by a signal or an unexpected status"
        tail -3 "$work/stderr" | sed 's/^/  /'
        status=1
    fi
    if [ -n "$(ls -A "$work/tmp")" ] || ls "$work"/out.xlsx.tmp* >/dev/null 2>&1; then
        echo "  FAIL: left behind: $(ls -A "$work/tmp") $(ls "$work" | grep 'out.xlsx.tmp' || true)"
        status=1
    fi
    rm -rf "${work:?}/tmp/"*
    if [ "$code" -eq 0 ] && [ "$failed" -eq 0 ]; then
        smallest=$limit
    fi
done
echo "smallest limit with every picture done: ${smallest:-none} KB"

# A stack limit larger than the address space left makes every new thread fail to start, at
# once and on any machine: travik-cli must say so and exit 1, not abort.
for form in single batch; do
    rm -rf "$work/out.xlsx" "$work/books"
    mkdir -p "$work/books"
    if [ "$form" = single ]; then
        places=("$work/out.xlsx")
    else
        places=(--output-dir "$work/books" --jobs 2)
    fi
    set +e
    (
        ulimit -s 4000000
        ulimit -v 3000000
        HOME="$work/home" TMPDIR="$work/tmp" "$cli" "$workbook" "${places[@]}" \
            --max-width 1600 --max-height 1200 >"$work/stdout" 2>"$work/stderr"
    )
    code=$?
    set -e
    echo "no thread can start ($form): exit $code, $(head -1 "$work/stderr")"
    if [ "$code" -ne 1 ] || ! grep -q 'could not start' "$work/stderr"; then
        echo "  FAIL: expected exit 1 with a message"
        status=1
    fi
    if [ -n "$(ls -A "$work/tmp")" ] || [ -e "$work/out.xlsx" ] || [ -n "$(ls -A "$work/books")" ]; then
        echo "  FAIL: left behind: $(ls -A "$work/tmp" "$work/books")"
        status=1
    fi
    rm -rf "${work:?}/tmp/"*
done
exit $status
