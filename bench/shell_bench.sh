#!/bin/sh
# Builds the release program and the shell benchmark, then measures the release program's
# start, idle CPU and memory on a private desktop. Extra arguments go to the benchmark
# (--idle=SECONDS per idle window, --windows=N, --settle=SECONDS, --starts=N, and
# --shared-memory: the sound server hands audio over through shared memory, as desktop sound
# servers do by default, instead of over its socket).
set -e
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target quilnex
[ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
cmake --build --preset bench --target quilnex_bench_shell
exec build/bench/bench/quilnex_bench_shell --quilnex=build/release/quilnex "$@"
