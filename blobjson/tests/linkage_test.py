"""libblobjson needs only jansson and leaves the blobmsg functions it calls
to the loading program; the bus stand-in's libubox provides those and none
of libblobjson's six names.

usage: linkage_test.py <libblobjson.so> <libubox.so>"""

import subprocess
import sys

blobjson, ubox = sys.argv[1], sys.argv[2]
dynamic = subprocess.run(["readelf", "-d", blobjson], capture_output=True, text=True, check=True).stdout
needed = sorted(line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line)
assert [n for n in needed if not n.startswith(("libc.", "libasan", "libubsan", "libtsan", "libm.", "libgcc", "libstdc"))] \
    == ["libjansson.so.4"], needed


def symbols(path, undefined):
    out = subprocess.run(["nm", "-D", "--undefined-only" if undefined else "--defined-only", path],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


left_open = symbols(blobjson, True)
for name in ("blobmsg_add_field", "blobmsg_open_nested", "blob_nest_end", "blobmsg_check_attr"):
    assert name in left_open, name
six = {"blobmsg_add_json_element", "blobmsg_add_object", "blobmsg_add_json_from_file",
       "blobmsg_add_json_from_string", "blobmsg_format_json_with_cb", "blobmsg_format_json_value_with_cb"}
assert six <= symbols(blobjson, False)
assert not six & symbols(ubox, False)
print("linkage as documented")
