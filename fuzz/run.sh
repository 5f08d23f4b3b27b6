#!/usr/bin/env bash
# Builds the decode fuzzer (libFuzzer, ASan, UBSan) into build-fuzz/ and runs
# it for a number of seconds (default 60) over the committed seed corpus.
#   bash fuzz/run.sh [seconds] [more libFuzzer flags...]
#   npm run fuzz -- 600
#   bash fuzz/run.sh build        (only build)
#   bash fuzz/run.sh coverage     (line coverage of src/ by both corpora)
# FUZZ_JOBS=N runs N fuzzing processes (libFuzzer's -fork=N).
# New corpus entries go to build-fuzz/corpus/, crashes to build-fuzz/artifacts/;
# fuzz/corpus/ is only read. To replay one input:
#   build-fuzz/decode_fuzzer build-fuzz/artifacts/crash-...
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
if [[ $# -gt 0 ]]; then shift; fi
if [[ "$seconds" != build && "$seconds" != coverage ]] && ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz/run.sh: the first argument is the run time in seconds, got '$seconds'" >&2
  exit 2
fi

cxx="${CXX_FUZZ:-}"
if [[ -z "$cxx" ]]; then
  for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then cxx="$candidate"; break; fi
  done
fi
if [[ -z "$cxx" ]]; then
  echo "fuzz/run.sh: clang++ with libFuzzer is needed (apt-get install clang libclang-rt-dev)" >&2
  exit 1
fi

headers="$(node -p "require('node-api-headers').include_dir")"
out="build-fuzz"
binary="$out/decode_fuzzer"
mkdir -p "$out/corpus" "$out/artifacts"

# The reader and what the decode entry point needs; the stand-in host and
# the harness.
sources=(src/core/*.cpp
  src/host/*.cpp
  src/reader/*.cpp
  src/addon/decode_entry.cpp
  src/addon/instance.cpp
  fuzz/fake_napi.cpp
  fuzz/decode_fuzzer.cpp
)

# The helpers' and the term values' JavaScript, embedded as the module's
# build embeds them (host/terms.cpp is compiled, though the harness gives
# the record native makers and never runs installTerms).
cmake -DINPUT=src/host/helpers.js -DOUTPUT="$out/generated/host/helpers_source.h" \
  -DNAME=kHelperSource -P cmake/embed.cmake
cmake -DINPUT=src/host/terms.js -DOUTPUT="$out/generated/host/terms_source.h" \
  -DNAME=kTermsSource -P cmake/embed.cmake

# Rebuild when any source or header is newer than the binary.
stale=1
if [[ -x "$binary" ]] && [[ -z "$(find src fuzz -newer "$binary" \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.js' -o -name run.sh \) -print -quit)" ]]; then
  stale=0
fi
if [[ "$stale" -eq 1 ]]; then
  echo "fuzz/run.sh: building $binary with $cxx"
  objects=()
  pids=()
  for source in "${sources[@]}"; do
    object="$out/obj/${source//\//_}.o"
    mkdir -p "$out/obj"
    objects+=("$object")
    # Coverage feedback comes from the module's code only, not from the
    # stand-in host or the harness; all of it runs under ASan and UBSan.
    coverage=()
    if [[ "$source" == src/* ]]; then coverage=(-fsanitize=fuzzer-no-link); fi
    "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer "${coverage[@]}" \
      -fsanitize=address,undefined -fno-sanitize-recover=undefined \
      -fno-exceptions -fno-rtti -Wall -Wextra \
      -DNAPI_VERSION=10 -I"$headers" -Isrc -I"$out/generated" -Ifuzz \
      -c "$source" -o "$object" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lz -o "$binary"
fi

if [[ "$seconds" == build ]]; then exit 0; fi

if [[ "$seconds" == coverage ]]; then
  # Source-based coverage: the same sources without sanitizers, run once
  # over every input of both corpora.
  version="$("$cxx" --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p')"
  profdata="$(command -v "llvm-profdata-$version" || command -v llvm-profdata)"
  llvmcov="$(command -v "llvm-cov-$version" || command -v llvm-cov)"
  "$cxx" -std=c++20 -O1 -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer \
    -fno-exceptions -fno-rtti -DNAPI_VERSION=10 -I"$headers" -Isrc -I"$out/generated" -Ifuzz \
    "${sources[@]}" -lz -o "$out/decode_cov"
  rm -f "$out"/cov-*.profraw
  LLVM_PROFILE_FILE="$out/cov-%p.profraw" "$out/decode_cov" -runs=0 -rss_limit_mb=2048 \
    "$out/corpus" fuzz/corpus >/dev/null 2>&1
  "$profdata" merge -sparse "$out"/cov-*.profraw -o "$out/cov.profdata"
  "$llvmcov" report "$out/decode_cov" -instr-profile="$out/cov.profdata" src/reader src/host \
    src/core src/addon/decode_entry.cpp
  echo "Per line: $llvmcov show $out/decode_cov -instr-profile=$out/cov.profdata src/reader"
  exit 0
fi

flags=(
  -max_total_time="$seconds"
  -dict=fuzz/terms.dict
  -max_len=65536
  -timeout=25
  # A single allocation over this is reported too: no 64 KiB input should
  # make the decoder ask for more than about 64 MiB at once.
  -rss_limit_mb=2048
  -artifact_prefix="$out/artifacts/"
  -print_final_stats=1
)
if [[ -n "${FUZZ_JOBS:-}" ]]; then flags+=(-fork="$FUZZ_JOBS"); fi

exec "$binary" "${flags[@]}" "$@" "$out/corpus" fuzz/corpus
