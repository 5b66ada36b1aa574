#!/usr/bin/env python3
"""Runs every compile command of a configured build directory with -fsyntax-only, in parallel.

The test command uses it on a test build configured with the compiler the sanitized build does not
use: the warnings that stop a build (dangling else, unused names, ...) come from the front end, so
checking the syntax finds what that compiler's build would refuse, at a fraction of the cost of
compiling. With a PATTERN only the sources whose path matches it (a Python regular expression,
searched) are checked; the unity batches are checked as the build compiles them.
Usage: syntaxcheck.py BUILD_DIR [PATTERN]
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys


def syntax_only(command):
    args = shlex.split(command)
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-fsyntax-only"]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1])
    build = sys.argv[1]
    pattern = re.compile(sys.argv[2] if len(sys.argv) == 3 else "")
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    jobs = []
    for entry in entries:
        source = os.path.abspath(entry["file"])
        # The precompiled headers' own sources: each batch includes the header itself when no
        # precompiled header was built.
        if not pattern.search(source) or source.endswith("cmake_pch.hxx.cxx"):
            continue
        command = entry.get("command") or shlex.join(entry["arguments"])
        args = syntax_only(command)
        key = (entry["file"], tuple(a for a in args if a.startswith(("-D", "-I"))))
        if key in seen:
            continue
        seen.add(key)
        jobs.append((entry["directory"], entry["file"], args))
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    def run(job):
        directory, source, args = job
        done = subprocess.run(args, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace")
        return source, done.returncode, done.stdout

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or 1) as pool:
        for source, code, output in pool.map(run, jobs):
            if output:
                sys.stdout.write(output)
            if code != 0:
                failed += 1
                print(f"FAILED: {source}", flush=True)
    print(f"syntax check: {len(jobs)} sources, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
