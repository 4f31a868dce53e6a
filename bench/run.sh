#!/bin/sh
# Builds quillvane (Release) and benchmarks it against squid, tinyproxy,
# privoxy and direct nginx on loopback. BENCH_SECONDS sets each run's length.
set -eu
cd "$(dirname "$0")/.."
sh bench/install.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
exec /usr/bin/python3 bench/bench.py "$@"
