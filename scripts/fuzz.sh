#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 300) on its seed corpus. New inputs go to build-fuzz/corpus/, not
# into the committed seeds; a crash leaves its input in build-fuzz/, is
# reported as "FAILED: fuzz target <name>" and makes the exit status 1.
#   sh scripts/fuzz.sh                 # every target
#   sh scripts/fuzz.sh fuzz_url        # one target
# FUZZ_OUT (default build-fuzz) is the build and work directory; FUZZ_DIR
# (default $FUZZ_OUT/tests/fuzz) holds the target programs; FUZZ_BUILD=0 runs
# what is there without building.
set -eu
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-300}"
out="${FUZZ_OUT:-build-fuzz}"
bin="${FUZZ_DIR:-$out/tests/fuzz}"
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
    CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV_FUZZ=ON >/dev/null
    cmake --build "$out" -j "$(nproc)"
fi
targets="$*"
if [ -z "$targets" ]; then
    targets=$(cd tests/fuzz && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//')
fi
failed=""
for t in $targets; do
    name=${t#fuzz_}
    seeds="tests/fuzz/corpus/$name"
    work="$out/corpus/$name"
    mkdir -p "$work"
    corpora="$work"
    if [ -d "$seeds" ]; then corpora="$work $seeds"; fi
    echo "== $t for ${seconds}s"
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS=detect_leaks=1 "$bin/$t" -max_total_time="$seconds" \
        -artifact_prefix="$out/$t-" -print_final_stats=1 $corpora \
        >"$out/$t.log" 2>&1; then
        tail -40 "$out/$t.log"
        echo "FAILED: fuzz target $t (log: $out/$t.log)"
        failed="$failed $t"
    else
        grep -E "^stat::number_of_executed_units|Done " "$out/$t.log" | head -2
    fi
done
if [ -n "$failed" ]; then
    echo "FAILED: fuzz targets:$failed"
    exit 1
fi
exit 0
