#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one in turn.
#   scripts/fuzz.sh [seconds]   seconds per target, 600 when omitted
# New corpus entries go to fuzz-corpus/<target>/, crashes and logs to fuzz-out/<target>/.
# Every input must also stay within bounded memory: 2 GiB of process size in all (the
# sanitizers' shadow and the corpus included) and 512 MiB for any one allocation, well
# above what the decoders' limits let an input of at most 64 KiB ask for.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-600}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

scripts/install-deps.sh build fuzz

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNS_BUILD_FUZZ=ON -DNS_BUILD_BENCH=OFF >/dev/null

targets=(fuzz_read_variant fuzz_list_load fuzz_params_load fuzz_server_dispatch)
cmake --build "$dir" -j 2 --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus="$root/fuzz-corpus/$t"
  out="$root/fuzz-out/$t"
  mkdir -p "$corpus" "$out"
  echo "== $t: ${seconds}s" >&2
  # -jobs=1 runs the fuzzer in a child process whose log lands in the working directory.
  if ! (cd "$out" && "$root/$dir/bin/$t" "$corpus" "$root/fuzz/seeds/$t" \
          -max_total_time="$seconds" -jobs=1 -workers=1 -timeout=10 -rss_limit_mb=2048 \
          -malloc_limit_mb=512 \
          -max_len=65536 -artifact_prefix="$out/" -print_final_stats=1); then
    echo "== $t: FAILED (see $out)" >&2
    status=1
  fi
done
exit $status
