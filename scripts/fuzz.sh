#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 300) on its seed corpus. New inputs go to build-fuzz/corpus/, not
# into the committed seeds; a crash leaves its input in build-fuzz/ and fails.
#   sh scripts/fuzz.sh                 # every target
#   sh scripts/fuzz.sh fuzz_url        # one target
set -eu
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-300}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
targets="$*"
if [ -z "$targets" ]; then
    targets=$(cd tests/fuzz && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//')
fi
status=0
for t in $targets; do
    name=${t#fuzz_}
    seeds="tests/fuzz/corpus/$name"
    work="build-fuzz/corpus/$name"
    mkdir -p "$work" "$seeds"
    echo "== $t for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1 build-fuzz/tests/fuzz/"$t" -max_total_time="$seconds" \
        -artifact_prefix=build-fuzz/"$t"- -print_final_stats=1 "$work" "$seeds" \
        >build-fuzz/"$t".log 2>&1; then
        tail -40 build-fuzz/"$t".log
        status=1
    else
        grep -E "^stat::number_of_executed_units|Done " build-fuzz/"$t".log | head -2
    fi
done
exit $status
