#!/usr/bin/env python3
"""Times commands in interleaved rounds (a, b, c, a, b, c, ...), so a change in the machine's load
hits every command alike, and prints each command's median and minimum wall time, its peak memory and
its median against the first command's. A command that exits non-zero ends the run with status 1.

  interleave.py [--runs N] [--warmup N] [--cpus LIST] [--prepare CMD] [--json FILE] [--scratch-in DIR] NAME=COMMAND ...

COMMAND is split like a shell word list and run without a shell, its output discarded; a leading
`env -i NAME=VALUE ...` is taken as the environment to start the program with, not run as env. --prepare runs
through the shell before every run (for example to drop the page cache) and is not timed. --cpus LIST (as taskset
reads it) runs this script and so every command on those processors only, for figures of one core. The scratch
folder is removed however the run ends; --scratch-in puts it in the caller's own work folder, whose clean-up then
covers a kill of this script too.

A timed run starts the program straight from this script. The peak memory comes from untimed runs under GNU time
(the warm-up rounds, or one more round when there are none): on this machine a program of many threads runs slower
whenever a process of its own stands between it and the timer. The walk floor with 30 threads takes a fifth longer
under GNU time, under a small fork-exec-wait or posix_spawn-and-wait wrapper and under a shell that forks, by its
own clock as well, so the walk itself is slower, not the start or the exit. Under a shell that execs it is not, and
neither the floor on one thread nor gdu is slowed by any of them. Tarnwick's dry run shows the same; the cause lies
in how the kernel schedules the threads and was not found further.
"""
import argparse
import json
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def split_environment(argv):
    """A leading `env -i NAME=VALUE ...` becomes the environment the program is started with, so that a
    timing holds the program's own start and not env's as well (env loads the locale before its exec)."""
    if len(argv) < 3 or os.path.basename(argv[0]) != "env" or argv[1] != "-i":
        return argv, None
    environment, rest = {}, argv[2:]
    while rest and "=" in rest[0] and not rest[0].startswith("="):
        name, _, value = rest[0].partition("=")
        environment[name] = value
        rest = rest[1:]
    return rest, environment


def run_timed(argv, environment):
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                env=environment).returncode
        elapsed = time.perf_counter() - start
        errors.seek(0)
        return elapsed, status, errors.read().decode(errors="replace")


def run_measuring_memory(argv, environment, scratch):
    # GNU time reports the peak resident set of its own child; a child of this script would count
    # the interpreter's pages it inherited.
    peak_file = os.path.join(scratch, "peak")
    with tempfile.TemporaryFile() as errors:
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=errors, env=environment).returncode
        errors.seek(0)
        with open(peak_file) as peak:
            kib = int(peak.read().split()[-1])
        return kib, status, errors.read().decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--cpus")
    parser.add_argument("--prepare")
    parser.add_argument("--json")
    parser.add_argument("--scratch-in")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()

    commands = []
    for spec in args.commands:
        name, _, command = spec.partition("=")
        if not command:
            parser.error(f"not NAME=COMMAND: {spec}")
        commands.append((name, *split_environment(shlex.split(command))))
    # Every command inherits this script's processors; a taskset in front would add its own exec.
    if args.cpus:
        cpus = set()
        for part in args.cpus.split(","):
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
        os.sched_setaffinity(0, cpus)

    def prepare():
        if args.prepare:
            subprocess.run(args.prepare, shell=True, check=True)

    # A termination unwinds like an error, so the scratch folder goes with it.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda signum, frame: sys.exit(128 + signum))
    with tempfile.TemporaryDirectory(prefix="interleave-", dir=args.scratch_in) as scratch:
        return measure(args, commands, prepare, scratch)


def measure(args, commands, prepare, scratch):
    times = {name: [] for name, _, _ in commands}
    memory = {name: [] for name, _, _ in commands}
    # Warm-up rounds measure the memory; without them one more round does, after the timed ones.
    for round_ in range(args.warmup + args.runs + (0 if args.warmup else 1)):
        timed = args.warmup <= round_ < args.warmup + args.runs
        for name, argv, environment in commands:
            prepare()
            if timed:
                elapsed, status, error = run_timed(argv, environment)
                times[name].append(elapsed)
            else:
                peak, status, error = run_measuring_memory(argv, environment, scratch)
                memory[name].append(peak)
            if status != 0:
                sys.stderr.write(f"{name} exited with status {status}:\n{error}")
                return 1

    reference = commands[0][0]
    base = statistics.median(times[reference])
    results = []
    for name, _, _ in commands:
        median = statistics.median(times[name])
        results.append({"name": name, "median": median, "min": min(times[name]), "times": times[name],
                        "peak_kib": max(memory[name])})
        print(f"  {name:10s} median {median * 1000:9.1f} ms  min {min(times[name]) * 1000:9.1f} ms  "
              f"peak {max(memory[name]) / 1024:7.1f} MiB  {reference}/{name} {base / median:.3f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"runs": args.runs, "results": results}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
