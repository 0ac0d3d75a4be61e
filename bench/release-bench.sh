# Sourced by the benchmark scripts.
#   release_build <target>...: builds the targets in Release in build/release, BENCH_JOBS (4) at a time,
#   and prints that folder.
release_build() {
  local repo build
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build="$repo/build/release"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  ninja -C "$build" -j "${BENCH_JOBS:-4}" "$@" >/dev/null
  echo "$build"
}

#   release_bench <target> [path]: prints the benchmark executable to use: the given path, else the
#   target built in Release in build/release.
release_bench() {
  local target=$1 given=${2:-}
  if [[ -n "$given" ]]; then
    echo "$given"
    return
  fi
  echo "$(release_build "$target")/bench/$target"
}

#   walk_floor: prints the floor program (bench/walk_floor.c), built in Release in build/release.
walk_floor() {
  echo "$(release_build walk_floor)/bench/walk_floor"
}

#   cold_floor_threads <all|one>: the floor's threads for a cold cache: twice the processors, 8 to 48, as
#   many reads in flight as the scans' walking threads keep.
cold_floor_threads() {
  local cpus
  cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
  [[ "$1" == one ]] && cpus=1
  python3 -c "print(min(48, max(8, 2 * $cpus)))"
}

#   one_cpu: prints one processor this shell may run on (the last), for the figures of one core.
one_cpu() {
  python3 -c 'import os; print(max(os.sched_getaffinity(0)))'
}

#   interleaved <warm|cold> [--cpus LIST] NAME=COMMAND...: times the commands in interleaved rounds
#   (bench/interleave.py); cold drops the page cache before every run, which needs root; --cpus runs every
#   command on those processors only. Fails when a command fails. Its scratch folder goes into the caller's
#   $work when there is one, which the caller's own clean-up removes.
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

#   cold_start_note NAME=PROGRAM...: drops the page cache (needs root) and prints how much of each program and
#   its libraries is still cached then (fincore). Pages that running programs have mapped stay, so where other
#   programs use the same libraries a cold start reads less than it would on a quiet machine. Its lists go
#   into the caller's $work.
cold_start_note() {
  local spec name summary=()
  # Listing a program's libraries loads them: before the drop. ldd prints "name => path (address)" for
  # a library it found and the loader's own path first on its line; a static program lists none.
  for spec in "$@"; do
    name=${spec%%=*}
    { realpath "${spec#*=}"
      ldd "${spec#*=}" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
        xargs -r realpath
    } | sort -u >"$work/files-$name"
  done
  sync
  echo 3 >/proc/sys/vm/drop_caches
  for spec in "$@"; do
    name=${spec%%=*}
    summary+=("$(xargs fincore -b -n -r -o RES,SIZE <"$work/files-$name" |
      awk -v name="$name" '{ r += $1; s += $2 } END { printf "%s %.1f of %.1f MiB", name, (r < s ? r : s) / 1048576, s / 1048576 }')")
  done
  local joined
  joined=$(printf '%s; ' "${summary[@]}")
  echo "  in the page cache after a drop: ${joined%; }"
}

#   print_growth <depth>=<json>...: from interleave.py's --json files of one command set timed at several
#   depths, prints each command's median at every depth against its median at the first, beside the growth
#   of the depth itself: what costs the depth grows as the depth does, what costs its square as its square.
print_growth() {
  python3 - "$@" <<'GROWTH'
import json, sys
runs = [(int(spec.partition("=")[0]), json.load(open(spec.partition("=")[2]))) for spec in sys.argv[1:]]
first_depth, first = runs[0]
base = {r["name"]: r["median"] for r in first["results"]}
print("  growth against %d levels:" % first_depth)
for depth, run in runs:
    cells = "  ".join(f"{r['name']} x{r['median'] / base[r['name']]:.2f}" for r in run["results"])
    print(f"    {depth:7d} levels (x{depth / first_depth:.1f})  {cells}")
GROWTH
}

#   chain_depths [levels...] [--bench path]: sets `depths` to the levels given (10000 30000 60000 when none) and
#   `given` to the benchmark's path, for the benches that time chains of folders at several depths.
chain_depths() {
  given=
  depths=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --bench) given=$2; shift 2 ;;
      *) depths+=("$1"); shift ;;
    esac
  done
  [[ ${#depths[@]} -gt 0 ]] || depths=(10000 30000 60000)
}

#   time_at_depths <title> <prepare> NAME=COMMAND...: at each of `depths`, prints <title> with LEVELS the depth,
#   times the commands in interleaved rounds, warm cache, running <prepare> with the depth as its last word
#   before every run, into the caller's $work; then prints how each grows with the depth (print_growth).
time_at_depths() {
  local title=$1 prepare=$2 levels growth=()
  shift 2
  for levels in "${depths[@]}"; do
    echo "${title//LEVELS/$levels}"
    python3 "$(dirname "${BASH_SOURCE[0]}")/interleave.py" --runs 5 --warmup 1 --scratch-in "$work" \
      --json "$work/$levels.json" --prepare "$prepare $levels" "$@"
    growth+=("$levels=$work/$levels.json")
  done
  print_growth "${growth[@]}"
}
