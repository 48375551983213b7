"""Runs the libFuzzer harness of the setup link for a bounded time from its
seeds. usage: run_fuzz.py <harness> <seed dir> <work dir>"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

binary, seeds, work = sys.argv[1], sys.argv[2], sys.argv[3]
if not os.access(binary, os.X_OK):
    print("%s is not built: it needs clang++ (install clang-14 and libclang-rt-14-dev, then "
          "reconfigure and build the target %s)" % (binary, os.path.basename(binary)))
    sys.exit(1)
os.makedirs(work, exist_ok=True)
with tempfile.TemporaryDirectory() as corpus:
    for seed in glob.glob(os.path.join(seeds, "*")):
        shutil.copy(seed, corpus)
    run = subprocess.run([binary, corpus, "-max_total_time=10", "-runs=500000", "-rss_limit_mb=1024",
                          "-max_len=4096", "-timeout=10", "-artifact_prefix=" + work + "/"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout[-4000:])
    sys.exit(run.returncode)
