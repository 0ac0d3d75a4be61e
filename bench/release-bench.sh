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
