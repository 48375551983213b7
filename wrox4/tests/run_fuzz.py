"""Builds the libFuzzer harness of the receive path with clang++ and
ASan/UBSan (kelvo and wrox4 sources compiled in) and runs it for a bounded
time from the seed corpus kept in the repository.

usage: run_fuzz.py <work dir> <source root>"""

import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile

work, root = sys.argv[1], sys.argv[2]
clang = shutil.which("clang++-14") or shutil.which("clang++")
if not clang:
    print("clang++ not found (install clang-14 and libclang-rt-14-dev)")
    sys.exit(1)

os.makedirs(work, exist_ok=True)
binary = os.path.join(work, "fuzz_receive")
sources = ([os.path.join(root, "wrox4/tests/fuzz_receive.cpp")]
           + sorted(glob.glob(os.path.join(root, "wrox4/src/*.cpp")))
           + sorted(glob.glob(os.path.join(root, "kelvo/src/*.cpp"))))
newest = max(os.path.getmtime(p) for p in sources + glob.glob(os.path.join(root, "*/include/*/*.h"))
             + glob.glob(os.path.join(root, "*/src/*.h")))
if not os.path.exists(binary) or os.path.getmtime(binary) < newest:
    flags = [clang, "-std=c++17", "-O1", "-g", "-fsanitize=fuzzer,address,undefined",
             "-fno-sanitize-recover=undefined", "-DASIO_STANDALONE",
             "-I", os.path.join(root, "kelvo/include"), "-I", os.path.join(root, "kelvo/src"),
             "-I", os.path.join(root, "wrox4/include"), "-I", os.path.join(root, "wrox4/src")]
    objects = [os.path.join(work, "%d.o" % i) for i in range(len(sources))]

    def compile_one(pair):
        subprocess.run(flags + ["-c", pair[0], "-o", pair[1]], check=True)

    # One compiler per core this test may use (the job may be pinned to a
    # few): the sanitized build of both libraries is slow.
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)) or 2) as pool:
        list(pool.map(compile_one, zip(sources, objects)))
    subprocess.run(flags + ["-o", binary] + objects + ["-lz"], check=True)

seeds = os.path.join(root, "wrox4/tests/fuzz_corpus")
with tempfile.TemporaryDirectory() as corpus:
    for seed in glob.glob(os.path.join(seeds, "*")):
        shutil.copy(seed, corpus)
    run = subprocess.run([binary, corpus, "-max_total_time=15", "-runs=2000000", "-rss_limit_mb=1024",
                          "-max_len=8192", "-timeout=10", "-artifact_prefix=" + work + "/"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout[-4000:])
    sys.exit(run.returncode)
