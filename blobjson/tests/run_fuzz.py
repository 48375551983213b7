"""Runs the libFuzzer harnesses of the JSON adder and of the blobmsg readers
(the formatter of libblobjson and the table/array readers of libbusbridge,
over the bus stand-in's blobmsg; built by the build with clang and
ASan/UBSan) each for a bounded time from a small seed corpus.

usage: run_fuzz.py <work dir> <fuzz_json_add harness> <fuzz_blobmsg_read harness>"""

import os
import subprocess
import sys
import tempfile

work = sys.argv[1]
harnesses = {"fuzz_json_add": sys.argv[2], "fuzz_blobmsg_read": sys.argv[3]}
missing = [b for b in harnesses.values() if not os.access(b, os.X_OK)]
if missing:
    print("not built: %s; they need clang (install clang-14 and libclang-rt-14-dev, then reconfigure "
          "and build)" % " ".join(missing))
    sys.exit(1)
os.makedirs(work, exist_ok=True)

seeds = {
    "fuzz_json_add": [b'{"a": 1, "b": [true, null], "c": "x\\ny"}', b'{"t": {"u": [1, 2.5, -7, 4294967297]}}',
                      b'[1]', b'{"s": "\\u0001/"}'],
    "fuzz_blobmsg_read": [bytes.fromhex("000000108500000c0001610000000001"),
                          bytes.fromhex("0000001087000009000176000100000000"),
                          bytes.fromhex("00000018820000140001740081000008000000008500000800000001")],
}

failed = False
for name in sorted(harnesses):
    binary = harnesses[name]
    with tempfile.TemporaryDirectory() as corpus:
        for i, seed in enumerate(seeds[name]):
            with open(os.path.join(corpus, "seed%d" % i), "wb") as f:
                f.write(seed)
        run = subprocess.run([binary, corpus, "-max_total_time=8", "-runs=1000000", "-rss_limit_mb=1024",
                              "-max_len=4096", "-timeout=10", "-artifact_prefix=" + work + "/" + name + "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(name, run.stdout[-2000:])
        failed |= run.returncode != 0
sys.exit(1 if failed else 0)
