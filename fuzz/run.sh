#!/usr/bin/env bash
# fuzz/run.sh SECONDS [JOBS]: builds the fuzz targets with clang in build/fuzz, writes the seed
# corpora and runs the four targets at once for SECONDS each, JOBS worker processes per target
# (default: half the cores, at least 1). Corpora grow in build/fuzz/corpus/<target>; crash
# inputs go to build/fuzz/crashes/<target>/. Extra libFuzzer flags come from FUZZ_FLAGS.
# FUZZ_BUILD names another build folder. Exits 1 when a target found a crash, a leak or a timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
build=${FUZZ_BUILD:-build/fuzz}

cmake -S . -B "${build}" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVIK_FUZZ=ON \
    -DTRAVIK_BUILD_APP=OFF -DTRAVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "${build}" --target archive_fuzz image_fuzz picture_header_fuzz drawing_fuzz \
    fuzz_seeds

rm -rf "${build}/seeds"
"${build}/fuzz/fuzz_seeds" "${build}/seeds"
# The header parser reads the image seeds' pictures without their two leading control bytes.
mkdir -p "${build}/seeds/picture_header"
for seed in "${build}/seeds/image/"*; do
    tail -c +3 "${seed}" >"${build}/seeds/picture_header/$(basename "${seed}")"
done

# Crash inputs found earlier are regression fixtures; they join the seeds.
for target in archive image picture_header drawing; do
    if compgen -G "tests/reliability/fixtures/${target}_*" >/dev/null; then
        cp tests/reliability/fixtures/${target}_* "${build}/seeds/${target}/"
    fi
done

# The pictures' libvips threads only slow the sanitizers down; one thread per worker.
export VIPS_CONCURRENCY=1 VIPS_WARNING=0
export LSAN_OPTIONS="suppressions=${PWD}/fuzz/lsan.supp:print_suppressions=0"
pids=()
for target in archive image picture_header drawing; do
    # Crash inputs of an earlier run are this run's business only once kept as fixtures.
    rm -rf "${build}/crashes/${target}"
    mkdir -p "${build}/corpus/${target}" "${build}/crashes/${target}"
    # shellcheck disable=SC2086 # FUZZ_FLAGS holds several flags
    "${build}/fuzz/${target}_fuzz" "${build}/corpus/${target}" "${build}/seeds/${target}" \
        -fork="${jobs}" -max_total_time="${seconds}" -max_len=65536 -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="${build}/crashes/${target}/" ${FUZZ_FLAGS:-} \
        >"${build}/${target}.log" 2>&1 &
    pids+=($!)
done
status=0
for i in 0 1 2 3; do
    wait "${pids[$i]}" || status=1
done

for target in archive image picture_header drawing; do
    log="${build}/${target}.log"
    echo "== ${target}_fuzz: $(grep -E '^#[0-9]+' "${log}" | tail -1)"
    # slow-unit-* files only mark inputs that took long; they are kept but fail nothing.
    crashes=$(find "${build}/crashes/${target}" -type f \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    echo "   crash inputs: ${crashes} (${build}/crashes/${target}/)"
    [[ ${crashes} -eq 0 ]] || status=1
done
exit "${status}"
