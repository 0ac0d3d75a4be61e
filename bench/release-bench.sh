# Sourced by the benchmark scripts.
#   release_bench <target> [path]: prints the benchmark executable to use: the given path, else the
#   target built in Release in build/bench-release.
release_bench() {
  local target=$1 given=${2:-}
  if [[ -n "$given" ]]; then
    echo "$given"
    return
  fi
  local repo build
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build="$repo/build/bench-release"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j8 "$target" >/dev/null
  echo "$build/bench/$target"
}

#   interleaved <warm|cold> NAME=COMMAND...: times the commands in interleaved rounds (bench/interleave.py);
#   cold drops the page cache before every run, which needs root. Fails when a command fails. Its scratch
#   folder goes into the caller's $work when there is one, which the caller's own clean-up removes.
interleaved() {
  local cache=$1 here
  shift
  here=$(dirname "${BASH_SOURCE[0]}")
  if [[ "$cache" == cold ]]; then
    python3 "$here/interleave.py" --runs 5 --warmup 0 ${work:+--scratch-in "$work"} \
      --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches' "$@"
  else
    python3 "$here/interleave.py" --runs 10 --warmup 2 ${work:+--scratch-in "$work"} "$@"
  fi
}

#   same_result <what> <ours> <theirs>: succeeds when the two files hold the same lines and are not empty;
#   otherwise prints the first differences and fails.
same_result() {
  local what=$1 ours=$2 theirs=$3
  if cmp -s "$ours" "$theirs" && [[ -s "$ours" ]]; then
    echo "  $what: identical"
  else
    echo "  $what: DIFFERENT" >&2
    diff "$ours" "$theirs" | head -20 >&2 || true
    return 1
  fi
}
