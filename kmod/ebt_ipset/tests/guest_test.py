#!/usr/bin/python3
"""ebt_ipset in a QEMU guest running Debian's kernel (the host cannot load
modules): a bridge with three namespace hosts, an ipset, and a bridge rule
"match set ... DROP" installed through the test helper.

Usage: guest_test.py EBT_IPSET_KO EBT_SET_RULE GUEST_VM_DIR CACHE_DIR
An empty EBT_IPSET_KO means the module could not be built (no headers).
"""
import os
import sys
import unittest

KO, HELPER, GUEST_VM_DIR, CACHE_DIR = sys.argv[1:5]
sys.path.insert(0, GUEST_VM_DIR)
import guest_vm  # noqa: E402

SCENARIO = r"""
# busybox prefers its own applets to PATH: the real tools by path.
ip() { /usr/local/sbin/ip "$@"; }
ipset() { /usr/local/sbin/ipset "$@"; }
modinfo() { /usr/local/sbin/modinfo "$@"; }
ko=/lib/test/ebt_ipset.ko
r() { echo "@@ $1 $2"; }
ping_from() { ip netns exec h$1 ping -c 1 -W 2 10.0.0.4 >/dev/null 2>&1; echo $?; }
arp_from() { ip -n h$1 neigh flush all; ip netns exec h$1 arping -c 1 -w 3 -I e0 10.0.0.4 >/dev/null 2>&1; echo $?; }
refs() { ipset list s | sed -n 's/^References: //p'; }
pass() { r "$1" "ping2=$(ping_from 2) ping3=$(ping_from 3) arp2=$(arp_from 2) arp3=$(arp_from 3) refs=$(refs)"; }

r LICENSE "$(modinfo -F license $ko)"
r DEPENDS "$(modinfo -F depends $ko)"
insmod $ko; r INSMOD $?

ip link add br0 type bridge && ip link set br0 up
for h in 2 3 4; do
  ip netns add h$h
  ip link add v$h type veth peer name e0 netns h$h
  ip link set v$h master br0 up
  ip -n h$h addr add 10.0.0.$h/24 dev e0
  ip -n h$h link set e0 up
  ip -n h$h link set lo up
done
# The bridge ports need a moment to forward (no STP: at once, but the links
# come up asynchronously); wait for the first ping, bounded.
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(ping_from 3)" = 0 ] && break; sleep 1; done

ipset create s hash:ip && ipset add s 10.0.0.2
pass BASELINE

# s is the only set: index 0. dim 1, source address (IPSET_DIM_ONE_SRC), IPv4.
r ADD "$(ebt-set-rule add 0 1 0x02 2)"
pass RULE
r DEL "$(ebt-set-rule del)"
r AFTER_DEL_REFS "$(refs)"

# Inverted: only members pass, so the peer .4 joins the set for the replies.
ipset add s 10.0.0.4
r ADD_INV "$(ebt-set-rule add 0 1 0x03 2)"
pass INVERTED
r DEL_INV "$(ebt-set-rule del)"

r MISSING "$(ebt-set-rule add 7 1 0x02 2)"
r MISSING_LOG "$(dmesg | grep -c 'Cannot find set identified by id 7 to match')"
r MISSING_REFS "$(refs)"
r DIM7 "$(ebt-set-rule add 0 7 0x02 2)"
r DIM7_LOG "$(dmesg | grep -c 'Protocol error: set match dimension is over the limit!')"
r DIM7_REFS "$(refs)"
r DIM6 "$(ebt-set-rule add 0 6 0x02 2) refs=$(refs)"
r DIM6_DEL "$(ebt-set-rule del) refs=$(refs)"

# IPv6: a family-10 rule tests IPv6 frames only; a family-2 rule never
# tests them (nor lets ip_set read an IPv6 header as IPv4).
for h in 2 3 4; do ip -n h$h addr add fd00::$h/64 dev e0 nodad; done
ping6_from() { ip netns exec h$1 ping -6 -c 1 -W 2 fd00::4 >/dev/null 2>&1; echo $?; }
ipset create s6 hash:ip family inet6 && ipset add s6 fd00::2
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(ping6_from 3)" = 0 ] && [ "$(ping6_from 2)" = 0 ] && break; sleep 1; done
ipset add s 10.0.0.3
r ADD4_FOR6 "$(ebt-set-rule add 0 1 0x02 2)"
r RULE4_FOR6 "ping6_2=$(ping6_from 2) ping6_3=$(ping6_from 3) ping3=$(ping_from 3)"
r DEL4_FOR6 "$(ebt-set-rule del)"
r ADD6 "$(ebt-set-rule add 1 1 0x02 10)"
r RULE6 "ping2=$(ping_from 2) ping6_2=$(ping6_from 2) ping6_3=$(ping6_from 3)"
r DEL6 "$(ebt-set-rule del)"

rmmod ebt_ipset; r RMMOD $?
r LOADED "$(grep -c '^ebt_ipset ' /proc/modules)"
"""


class EbtIpsetInGuest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not KO or not os.path.exists(KO):
            raise unittest.SkipTest("ebt_ipset.ko was not built: kernel headers (linux-headers-amd64) missing")
        try:
            image = guest_vm.GuestImage(CACHE_DIR, os.path.join(os.getcwd(), "ebt_ipset_guest"))
            image.add_modules(["crc32c_generic", "bridge", "veth", "ip_set_hash_ip", "nft_compat", "nf_tables"])
            # ebt_ipset's own dependencies load at boot; the module itself is
            # loaded and removed by the scenario.
            image.add_modules(image.module_paths([KO])[:-1])
        except guest_vm.GuestUnavailable as e:
            raise unittest.SkipTest(str(e))
        image.add_file("/lib/test/ebt_ipset.ko", open(KO, "rb").read())
        for prog in ("ip", "ipset", "modinfo"):
            path = _which(prog)
            if not path:
                raise unittest.SkipTest("%s is not installed" % prog)
            image.add_program(path, "/usr/local/sbin/" + prog)
        image.add_program(HELPER, "/usr/local/sbin/ebt-set-rule")
        console = image.boot(SCENARIO, timeout=300)
        cls.r = dict(guest_vm.results(console))
        cls.console = console

    def check(self, key, expected):
        self.assertEqual(self.r.get(key), expected, "%s; console:\n%s" % (key, self.console[-3000:]))

    def test_module_information_and_unload(self):
        self.check("LICENSE", "GPL")
        self.check("DEPENDS", "x_tables,ip_set")
        self.check("INSMOD", "0")
        self.check("RMMOD", "0")
        self.check("LOADED", "0")

    def test_member_frames_are_dropped_and_others_pass(self):
        self.check("BASELINE", "ping2=0 ping3=0 arp2=0 arp3=0 refs=0")
        self.check("ADD", "ok")
        # ARP carries no IPv4 header: never tested against the set.
        self.check("RULE", "ping2=1 ping3=0 arp2=0 arp3=0 refs=1")
        self.check("DEL", "ok")
        self.check("AFTER_DEL_REFS", "0")

    def test_inverted_match_drops_non_members(self):
        self.check("ADD_INV", "ok")
        self.check("INVERTED", "ping2=0 ping3=1 arp2=0 arp3=0 refs=1")
        self.check("DEL_INV", "ok")

    def test_rules_test_only_frames_of_their_family(self):
        # s holds .2, .3 and .4 by then: every IPv4 ping is dropped, IPv6
        # passes.
        self.check("ADD4_FOR6", "ok")
        self.check("RULE4_FOR6", "ping6_2=0 ping6_3=0 ping3=1")
        self.check("DEL4_FOR6", "ok")
        self.check("ADD6", "ok")
        self.check("RULE6", "ping2=0 ping6_2=1 ping6_3=0")
        self.check("DEL6", "ok")

    def test_refused_rules_hold_no_reference(self):
        self.check("MISSING", "refused: -2 (No such file or directory)")
        self.check("MISSING_LOG", "1")
        self.check("MISSING_REFS", "0")
        self.check("DIM7", "refused: -34 (Numerical result out of range)")
        self.check("DIM7_LOG", "1")
        self.check("DIM7_REFS", "0")
        self.check("DIM6", "ok refs=1")
        self.check("DIM6_DEL", "ok refs=0")


def _which(prog):
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        p = os.path.join(d, prog)
        if os.path.exists(p):
            return os.path.realpath(p)
    return None


if __name__ == "__main__":
    del sys.argv[1:5]
    result = unittest.main(exit=False).result
    if result.skipped and not result.failures and not result.errors:
        print("SKIP: " + result.skipped[0][1])
        sys.exit(guest_vm.SKIP_CODE)
    sys.exit(not result.wasSuccessful())
