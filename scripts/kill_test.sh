#!/usr/bin/env bash
# scripts/kill_test.sh [RUNS] [TRAVIK_CLI] [in-place]: kills travik-cli with SIGKILL at random
# moments of extraction, pictures and packing, RUNS times (default 90), and checks after every
# kill that the input is byte-identical and the output is absent, the old file, or a complete
# valid workbook: never a partial one. With "in-place" it runs --in-place --backup instead and
# checks that the original survives every kill: the workbook is the original, or a complete new
# one with the original as its backup; a backup is always the whole original. Prints the counts
# per stage and exits 1 on any damaged or lost file.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-90}
cli=${2:-}
mode=${3:-output}
if [[ -z "${cli}" ]]; then
    for candidate in build/ci/cli/travik-cli build/release/cli/travik-cli build/dev/cli/travik-cli; do
        [[ -x "${candidate}" ]] && cli=${candidate} && break
    done
fi
[[ -x "${cli}" ]] || { echo "no travik-cli; build one or pass its path" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
export TMPDIR="${work}/tmp" HOME="${work}/home"
mkdir -p "${TMPDIR}" "${HOME}"

# The input: the six-picture sample with copies of its pictures and 16 MB that Deflate cannot
# shrink added, so that each of the three stages lasts long enough to be hit.
python3 - "examples/sample.xlsx" "${work}/Book.xlsx" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    media = []
    for info in zin.infolist():
        data = zin.read(info)
        zout.writestr(info, data)
        if info.filename.startswith("xl/media/"):
            media.append((info.filename, data))
    for copy in range(1, 4):
        for name, data in media:
            stem, dot, ext = name.rpartition(".")
            zout.writestr(f"{stem}_copy{copy}.{ext}", data)
    zout.writestr("xl/embeddings/noise.bin", os.urandom(16 << 20))
PY
input=${work}/Book.xlsx
input_sum=$(sha256sum "${input}" | cut -d' ' -f1)
output=${work}/Book_small.xlsx
old_output=${work}/old.xlsx
printf 'an earlier output that must survive a killed job' >"${old_output}"
limits=(--max-width 800 --max-height 600)

now_ms() { date +%s%3N; }
is_workbook() {
    python3 -c "import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" \
        "$1" 2>/dev/null
}
# In place, the workbook given is a fresh copy of the input each run.
book=${work}/InPlace.xlsx
run_cli() {
    if [[ ${mode} == in-place ]]; then
        exec "${cli}" "${book}" --in-place --backup "${limits[@]}" --json
    else
        exec "${cli}" "${input}" "${output}" "${limits[@]}" --json
    fi
}
prepare_in_place() {
    rm -f "${book}" "${book}.bak" "${book}.tmp" "${book}.bak.tmp"
    cp "${input}" "${book}"
}
# The original's bytes must live on: as the workbook, or, once it was replaced by a complete new
# one, as its backup. A backup is never partial.
judge_in_place() {
    if [[ -e "${book}.bak" ]] && ! cmp -s "${book}.bak" "${input}"; then
        echo "run ${run}: the backup is not the whole original" >&2
        damaged=$(( damaged + 1 ))
    fi
    if [[ -e "${book}" ]] && cmp -s "${book}" "${input}"; then
        result=old
    elif [[ -e "${book}" ]] && is_workbook "${book}" && cmp -s "${book}.bak" "${input}"; then
        result=new
    else
        echo "run ${run} (${stage}, ${delay_ms} ms): the original is lost" >&2
        damaged=$(( damaged + 1 ))
        result=damaged
    fi
}

# One uninterrupted run gives the timeline: "total" ends extraction, the last "progress" ends
# the pictures, "done" ends packing.
[[ ${mode} == in-place ]] && prepare_in_place
start=$(now_ms)
t_total=0 t_pictures=0 t_done=0
while IFS= read -r line; do
    case "${line}" in
        *'"kind":"total"'*) t_total=$(( $(now_ms) - start )) ;;
        *'"kind":"progress"'*) t_pictures=$(( $(now_ms) - start )) ;;
        *'"kind":"done"'*) t_done=$(( $(now_ms) - start )) ;;
        *'"kind":"error"'*) echo "the uninterrupted run failed: ${line}" >&2; exit 1 ;;
    esac
done < <(run_cli)
[[ ${t_done} -gt 0 ]] || { echo "the uninterrupted run did not finish" >&2; exit 1; }
if [[ ${mode} == in-place ]]; then
    is_workbook "${book}" && cmp -s "${book}.bak" "${input}" ||
        { echo "the uninterrupted in-place run left no new workbook and backup" >&2; exit 1; }
    # Several workbooks' lines come as each one ends, so the stages cannot be told apart from
    # them: the kills fall anywhere from the start to just past the end.
    t_done=$(( $(now_ms) - start ))
    echo "in place with a backup: the whole run takes ${t_done} ms"
fi
echo "timeline (ms): extraction 0-${t_total}, pictures ${t_total}-${t_pictures}, packing ${t_pictures}-${t_done}"
[[ ${mode} == in-place ]] || is_workbook "${output}"
rm -f "${output}"

declare -A killed=() outcome=()
damaged=0
stages=(extract pictures pack)
for (( run = 0; run < runs; run++ )); do
    stage=${stages[$(( run % 3 ))]}
    case ${stage} in
        extract) from=0; to=${t_total} ;;
        pictures) from=${t_total}; to=${t_pictures} ;;
        # Packing is the shortest stage; the window reaches past its end so that some kills
        # land just after the rename, and the stage is judged afterwards from the messages.
        pack) from=$(( t_pictures > 30 ? t_pictures - 30 : 0 )); to=$(( t_done + 40 )) ;;
    esac
    if [[ ${mode} == in-place ]]; then
        from=0; to=$(( t_done + 40 ))
    fi
    delay_ms=$(( from + (RANDOM * 32768 + RANDOM) % (to - from + 1) ))
    # Every other run has an old output in place, which must survive or be replaced whole.
    had_old=$(( run / 3 % 2 ))
    rm -rf "${output}" "${output}.tmp" "${TMPDIR:?}"/*
    if [[ ${mode} == in-place ]]; then
        prepare_in_place
    elif [[ ${had_old} -eq 1 ]]; then
        cp "${old_output}" "${output}"
    fi

    events=${work}/events.json
    run_cli >"${events}" 2>/dev/null &
    pid=$!
    sleep "$(awk "BEGIN { printf \"%.3f\", ${delay_ms} / 1000 }")"
    kill -9 "${pid}" 2>/dev/null || true
    wait "${pid}" 2>/dev/null || true
    # Where the job was when it died, from the messages it had printed (one line each, flushed).
    if [[ ${mode} == in-place ]]; then
        at=in-place
    elif grep -q '"kind":"done"' "${events}"; then
        at=finished
    elif ! grep -q '"kind":"total"' "${events}"; then
        at=extract
    elif [[ $(grep -c '"kind":"progress"' "${events}") -lt \
            $(sed -n 's/.*"kind":"total","count":\([0-9]*\).*/\1/p' "${events}") ]]; then
        at=pictures
    else
        at=pack
    fi
    killed[${at}]=$(( ${killed[${at}]:-0} + 1 ))
    # A killed job cannot clean up; what it leaves is counted, not judged.
    compgen -G "${TMPDIR}/Travik_*" >/dev/null && left_folders=$(( ${left_folders:-0} + 1 ))
    [[ -e "${output}.tmp" || -e "${book}.tmp" ]] && left_tmp=$(( ${left_tmp:-0} + 1 ))

    if [[ $(sha256sum "${input}" | cut -d' ' -f1) != "${input_sum}" ]]; then
        echo "run ${run}: the input changed" >&2
        damaged=$(( damaged + 1 ))
    fi
    if [[ ${mode} == in-place ]]; then
        judge_in_place
    elif [[ ! -e "${output}" ]]; then
        if [[ ${had_old} -eq 1 ]]; then
            echo "run ${run}: the old output is gone" >&2
            damaged=$(( damaged + 1 ))
        fi
        result=absent
    elif [[ ${had_old} -eq 1 ]] && cmp -s "${output}" "${old_output}"; then
        result=old
    elif is_workbook "${output}"; then
        result=new
    else
        echo "run ${run} (${stage}, ${delay_ms} ms): the output is partial or damaged" >&2
        damaged=$(( damaged + 1 ))
        result=damaged
    fi
    outcome[${result}]=$(( ${outcome[${result}]:-0} + 1 ))
done

echo "runs: ${runs}"
if [[ ${mode} == in-place ]]; then
    echo "killed at random moments of --in-place --backup: ${killed[in-place]:-0}"
    echo "workbook afterwards: the original ${outcome[old]:-0}, a complete new one with the" \
         "original as its backup ${outcome[new]:-0}, the original lost ${outcome[damaged]:-0}"
else
    echo "killed during extraction: ${killed[extract]:-0}, pictures: ${killed[pictures]:-0}," \
         "packing: ${killed[pack]:-0}; finished before the kill: ${killed[finished]:-0}"
    echo "output afterwards: absent ${outcome[absent]:-0}, old file ${outcome[old]:-0}," \
         "complete new workbook ${outcome[new]:-0}, partial or damaged ${outcome[damaged]:-0}"
fi
echo "left behind by the kill: a temporary folder ${left_folders:-0} times," \
     "the output's .tmp sibling ${left_tmp:-0} times"
echo "files damaged or lost: ${damaged}"
[[ ${damaged} -eq 0 ]]
