"""Builds the libFuzzer harnesses of the JSON adder and of the blobmsg
readers (the formatter of libblobjson and the table/array readers of
libbusbridge, over the bus stand-in's blobmsg) with clang and ASan/UBSan,
and runs each for a bounded time from a small seed corpus.

usage: run_fuzz.py <work dir> <source root>"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

work, root = sys.argv[1], sys.argv[2]
clang = shutil.which("clang++-14") or shutil.which("clang++")
clang_c = shutil.which("clang-14") or shutil.which("clang")
if not clang or not clang_c:
    print("clang not found (install clang-14 and libclang-rt-14-dev)")
    sys.exit(1)
os.makedirs(work, exist_ok=True)

sanitize = ["-O1", "-g", "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=undefined"]
includes = ["-I", os.path.join(root, "platform/ubus-sim/include"), "-I", os.path.join(root, "blobjson/include"),
            "-I", os.path.join(root, "busbridge/include"), "-I", os.path.join(root, "wrox4/include")]
common_sources = [os.path.join(root, "platform/ubus-sim/src/blob.cpp"),
                  os.path.join(root, "blobjson/src/blobmsg_json.c")]
harnesses = {
    "fuzz_json_add": [os.path.join(root, "blobjson/tests/fuzz_json_add.cpp")],
    "fuzz_blobmsg_read": [os.path.join(root, "blobjson/tests/fuzz_blobmsg_read.cpp"),
                          os.path.join(root, "busbridge/src/blob.cpp"),
                          os.path.join(root, "busbridge/src/attr.cpp")],
}
seeds = {
    "fuzz_json_add": [b'{"a": 1, "b": [true, null], "c": "x\\ny"}', b'{"t": {"u": [1, 2.5, -7, 4294967297]}}',
                      b'[1]', b'{"s": "\\u0001/"}'],
    "fuzz_blobmsg_read": [bytes.fromhex("000000108500000c0001610000000001"),
                          bytes.fromhex("0000001087000009000176000100000000"),
                          bytes.fromhex("00000018820000140001740081000008000000008500000800000001")],
}


def build(name):
    binary = os.path.join(work, name)
    sources = harnesses[name] + common_sources
    newest = max(os.path.getmtime(p) for p in sources + glob.glob(os.path.join(root, "*/include/*/*.h"))
                 + glob.glob(os.path.join(root, "platform/ubus-sim/include/*/*.h")))
    if os.path.exists(binary) and os.path.getmtime(binary) >= newest:
        return binary
    objects = []
    for i, src in enumerate(sources):
        obj = os.path.join(work, "%s.%d.o" % (name, i))
        compiler = [clang_c, "-std=c11"] if src.endswith(".c") else [clang, "-std=c++17"]
        subprocess.run(compiler + sanitize + includes + ["-c", src, "-o", obj], check=True)
        objects.append(obj)
    subprocess.run([clang] + sanitize + ["-o", binary] + objects + ["-ljansson"], check=True)
    return binary


failed = False
for name in sorted(harnesses):
    binary = build(name)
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
