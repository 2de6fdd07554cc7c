#!/usr/bin/env bash
# scripts/kill_test.sh [RUNS] [TRAVIK_CLI]: kills travik-cli with SIGKILL at random moments of
# extraction, pictures and packing, RUNS times (default 90), and checks after every kill that the
# input is byte-identical and the output is absent, the old file, or a complete valid workbook:
# never a partial one. Prints the counts per stage and exits 1 on any damaged or lost file.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-90}
cli=${2:-}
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

# One uninterrupted run gives the timeline: "total" ends extraction, the last "progress" ends
# the pictures, "done" ends packing.
start=$(now_ms)
t_total=0 t_pictures=0 t_done=0
while IFS= read -r line; do
    case "${line}" in
        *'"kind":"total"'*) t_total=$(( $(now_ms) - start )) ;;
        *'"kind":"progress"'*) t_pictures=$(( $(now_ms) - start )) ;;
        *'"kind":"done"'*) t_done=$(( $(now_ms) - start )) ;;
        *'"kind":"error"'*) echo "the uninterrupted run failed: ${line}" >&2; exit 1 ;;
    esac
done < <("${cli}" "${input}" "${output}" "${limits[@]}" --json)
[[ ${t_done} -gt 0 ]] || { echo "the uninterrupted run did not finish" >&2; exit 1; }
echo "timeline (ms): extraction 0-${t_total}, pictures ${t_total}-${t_pictures}, packing ${t_pictures}-${t_done}"
python3 -c "import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" "${output}"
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
    delay_ms=$(( from + RANDOM % (to - from + 1) ))
    # Every other run has an old output in place, which must survive or be replaced whole.
    had_old=$(( run / 3 % 2 ))
    rm -rf "${output}" "${output}.tmp" "${TMPDIR:?}"/*
    if [[ ${had_old} -eq 1 ]]; then
        cp "${old_output}" "${output}"
    fi

    events=${work}/events.json
    "${cli}" "${input}" "${output}" "${limits[@]}" --json >"${events}" 2>/dev/null &
    pid=$!
    sleep "$(awk "BEGIN { printf \"%.3f\", ${delay_ms} / 1000 }")"
    kill -9 "${pid}" 2>/dev/null || true
    wait "${pid}" 2>/dev/null || true
    # Where the job was when it died, from the messages it had printed (one line each, flushed).
    if grep -q '"kind":"done"' "${events}"; then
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
    [[ -e "${output}.tmp" ]] && left_tmp=$(( ${left_tmp:-0} + 1 ))

    if [[ $(sha256sum "${input}" | cut -d' ' -f1) != "${input_sum}" ]]; then
        echo "run ${run}: the input changed" >&2
        damaged=$(( damaged + 1 ))
    fi
    if [[ ! -e "${output}" ]]; then
        if [[ ${had_old} -eq 1 ]]; then
            echo "run ${run}: the old output is gone" >&2
            damaged=$(( damaged + 1 ))
        fi
        result=absent
    elif [[ ${had_old} -eq 1 ]] && cmp -s "${output}" "${old_output}"; then
        result=old
    elif python3 -c "import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" \
            "${output}" 2>/dev/null; then
        result=new
    else
        echo "run ${run} (${stage}, ${delay_ms} ms): the output is partial or damaged" >&2
        damaged=$(( damaged + 1 ))
        result=damaged
    fi
    outcome[${result}]=$(( ${outcome[${result}]:-0} + 1 ))
done

echo "runs: ${runs}"
echo "killed during extraction: ${killed[extract]:-0}, pictures: ${killed[pictures]:-0}," \
     "packing: ${killed[pack]:-0}; finished before the kill: ${killed[finished]:-0}"
echo "output afterwards: absent ${outcome[absent]:-0}, old file ${outcome[old]:-0}," \
     "complete new workbook ${outcome[new]:-0}, partial or damaged ${outcome[damaged]:-0}"
echo "left behind by the kill: a temporary folder ${left_folders:-0} times," \
     "the output's .tmp sibling ${left_tmp:-0} times"
echo "files damaged or lost: ${damaged}"
[[ ${damaged} -eq 0 ]]
