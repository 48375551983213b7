"""An authenticated phone's commands through the real link and session: the
test peer puts its session in the active state once the key agreement is
done, and the Python phone sends command requests and reads the answers and
events; the management script is the sysknot.sh stand-in."""

import os
import sys
import shutil
import tempfile
import time
import unittest

PEER, WROX4_TESTS, LINK_TESTS, SYSKNOT_DIR = sys.argv[1:5]
sys.path.insert(0, LINK_TESTS)
import link_peer_test as harness  # noqa: E402  (reads PEER and the codec's folder from argv too)
import setup_phone  # noqa: E402
import wire  # noqa: E402

WAIT = 30.0
MTU = 247


class ActivePhone:
    """One peer in the active state and a phone connected to it."""

    def __init__(self, test, *args, env=None):
        self.dir = tempfile.mkdtemp(prefix="setupcmd.")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.log_path = os.path.join(self.dir, "sysknot.log")
        saved = dict(os.environb)
        os.environ["PATH"] = SYSKNOT_DIR + os.pathsep + os.environ["PATH"]
        os.environ["SYSKNOT_LOG"] = self.log_path
        for key, value in (env or {}).items():
            os.environb[key.encode()] = value if isinstance(value, bytes) else value.encode()
        try:
            self.peer = harness.Peer("--active", "1", *args)
        finally:
            os.environb.clear()
            os.environb.update(saved)
        test.addCleanup(lambda: test.assertEqual(self.peer.stop(), 0))
        self.connect()

    def connect(self):
        self.transport = harness.PipeTransport(self.peer)
        self.peer.say("open %d" % MTU)
        self.peer.expect("state 1")
        self.peer.say("cccd r 0 0200")
        self.peer.expect("cccd 0")
        self.phone = setup_phone.Phone(self.transport, MTU, harness.INITIAL_KEY, timeout=WAIT)
        self.phone.agree()
        self.peer.expect("state 2")

    def command(self, text):
        """Sends a command request; returns its message id."""
        return self.phone.send_command(wire, text)

    def wait(self, match):
        """The first message (kept or arriving) for which match holds."""
        return self.phone.wait_message(wire, match)

    def answer(self, msg_id):
        return self.wait(lambda m: m.type == "cmdResponse" and m.id == msg_id)

    def run(self, text):
        """(exit code, output, body compressed) of a command."""
        reply = self.answer(self.command(text))
        return reply.header["exitCode"], reply.body, reply.body_compressed

    def event(self, name, session=None):
        def match(m):
            return (m.type == "event" and m.header.get("name") == name
                    and (session is None or m.json_body().get("sessionId") == session))
        return self.wait(match).json_body()

    def sysknot_calls(self):
        try:
            with open(self.log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_sysknot(self, line, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while line not in self.sysknot_calls():
            if time.monotonic() > deadline:
                raise AssertionError("no %r in %r" % (line, self.sysknot_calls()))
            time.sleep(0.05)


class Commands(unittest.TestCase):
    def test_ordinary_commands_filters_and_answers(self):
        allow = ["^echo [a-z]+$", "^head .*", "^printf .*", "^rm .*", "^exit [0-9]+$"]
        args = [a for expression in allow for a in ("--allow", expression)] + ["--block", "^rm .*"]
        p = ActivePhone(self, *args)
        mark = p.peer.mark()
        rows = [
            ("echo hi", 0, b"hi\n", False),
            ("ls", 1, b"", False),                      # not in the allow list
            ("echo hi there", 1, b"", False),           # matched only in part
            ("rm -rf /tmp/nothing", 1, b"", False),     # blocked
            ("exit 3", 3, b"", False),
            # One command each: a pipeline is refused while a list is set.
            ("printf '%0300d' 0", 0, b"0" * 300, True),
            ("printf '%0256d' 0", 0, b"0" * 256, False),
            ("printf '\\377\\376'", 0, b"\xff\xfe", False),  # not UTF-8: delivered as it is
        ]
        for text, code, out, compressed in rows:
            with self.subTest(text):
                self.assertEqual(p.run(text), (code, out, compressed))
        refused = p.peer.wait_log("Command refused", mark)
        self.assertEqual(len(refused), 3)
        self.assertTrue(all(" WARN | ApiWrox4If [" in line for line in refused))
        self.assertIn('not in the allow list: "ls" (2 bytes)', refused[0])
        # The first word and the length only: arguments can hold a secret.
        self.assertIn('by the block list: "rm" (19 bytes)', refused[2])
        self.assertNotIn("nothing", refused[2])
        self.assertEqual(p.run("ls\x01" + "x" * 100), (1, b"", False))
        line = p.peer.wait_log("(103 bytes)", mark)[0]
        self.assertTrue(line.endswith('not in the allow list: "ls" (103 bytes)'), line)

    def test_the_special_commands_answer_at_once_and_report_through_events(self):
        p = ActivePhone(self, env={"SYSKNOT_OUTPUT": b"ap1 \xff\xfe"})
        first = p.command("sysknot.sh zorp-api set-scan start")
        second = p.command("sysknot.sh zorp-api set-scan start  ")
        # A phone's line end is dropped before the line is recognised and run.
        third = p.command("sysknot.sh zorp-api set-scan start\r\n")
        ids = []
        for msg_id in (first, second, third):
            reply = p.answer(msg_id)
            self.assertEqual(reply.header["exitCode"], 0)
            body = reply.json_body()
            self.assertEqual(list(body), ["message", "sessionId", "status"])
            self.assertEqual((body["message"], body["status"]),
                             ("Set-scan command is being executed in background", "processing"))
            self.assertRegex(body["sessionId"], r"^session_[0-9]{13}_[0-9]{1,4}$")
            ids.append(body["sessionId"])
        self.assertNotEqual(ids[0], ids[1])
        self.assertNotEqual(ids[1], ids[2])
        for session in ids:
            output = p.event("setScanOutput", session)
            self.assertEqual(output, {"sessionId": session, "status": "output", "message": "Command output received",
                                      "stdout": "ap1 \ufffd\ufffd\n"})
            self.assertEqual(p.event("setScanComplete", session),
                             {"sessionId": session, "status": "completed", "exitCode": 0,
                              "message": "Set-scan command completed"})
        rows = [("sysknot.sh apply-config", "Apply-config", ["applyConfigOutput", "applyConfigComplete"]),
                ("sysknot.sh upgrade", "Upgrade", ["upgradeOutput"])]
        for text, capital, events in rows:
            with self.subTest(text):
                body = p.answer(p.command(text)).json_body()
                self.assertEqual(body["message"], capital + " command is being executed in background")
                for name in events:
                    self.assertEqual(p.event(name, body["sessionId"])["status"],
                                     "completed" if name.endswith("Complete") else "output")
        calls = p.sysknot_calls()
        for line in ("zorp-api set-scan start", "apply-config", "upgrade"):
            self.assertIn(line, calls)
        self.assertEqual(p.phone.request(wire, "infoGet").header["errorCode"], 0)


class SupportFile(unittest.TestCase):
    def transfer(self, p, event="commandResult"):
        body = p.answer(p.command("sysknot.sh zorp-api get-supp-file")).json_body()
        self.assertEqual(body["message"], "Command is being executed, results will be sent via events")
        return body["sessionId"], p.event(event, body["sessionId"])

    def test_sizes_chunks_and_failures(self):
        out = tempfile.NamedTemporaryFile(prefix="supp.", delete=False)
        self.addCleanup(os.unlink, out.name)
        p = ActivePhone(self, env={"SYSKNOT_OUTPUT_FILE": out.name})

        def write(data):
            with open(out.name, "wb") as f:
                f.write(data)

        data = bytes((65 + i % 26) for i in range(63488))
        write(data)
        session, result = self.transfer(p)
        self.assertEqual(result, {"sessionId": session, "status": "completed", "dataSize": 63488,
                                  "data": data.decode(), "chunked": False})

        data = bytes((65 + i % 26) for i in range(63489))
        write(data)
        session, result = self.transfer(p)
        self.assertEqual(result, {"sessionId": session, "status": "sending", "totalSize": 63489, "chunked": True,
                                  "message": "Large data will be sent in chunks"})
        chunks = [p.event("dataChunk", session) for _ in range(2)]
        self.assertEqual([(c["chunkIndex"], c["chunkSize"], c["isLast"], c["totalChunks"], c["totalSize"])
                          for c in chunks], [(0, 61440, False, 2, 63489), (1, 2049, True, 2, 63489)])
        self.assertEqual("".join(c["data"] for c in chunks), data.decode())
        self.assertEqual(p.event("dataTransferComplete", session),
                         {"sessionId": session, "status": "completed", "totalChunks": 2, "totalSize": 63489})
        self.assertLessEqual(max(p.phone.chunk_sizes), MTU - 3)

        # Cut at the output limit: not reported complete.
        write(b"B" * (3 * 1024 * 1024 // 2))
        session, error = self.transfer(p, "commandError")
        self.assertEqual(error["status"], "error")
        self.assertEqual(error["exitCode"], 0)
        self.assertEqual(error["message"], "Command execution failed")
        self.assertIn("1048576", error["error"])

    def test_a_missing_archive_is_an_error_despite_exit_code_0(self):
        text = "base64: /tmp/support.tgz: No such file or directory"
        p = ActivePhone(self, env={"SYSKNOT_ERROR": text})
        session, error = self.transfer(p, "commandError")
        self.assertEqual(error, {"sessionId": session, "status": "error", "exitCode": 0, "error": text + "\n",
                                 "message": "Command execution failed"})


class Teardown(unittest.TestCase):
    def test_leaving_kills_the_commands_but_not_the_background_upgrade(self):
        p = ActivePhone(self)
        pid_file = os.path.join(p.dir, "pid")
        upgrade = p.answer(p.command("SYSKNOT_SLEEP=2 sysknot.sh upgrade")).json_body()["sessionId"]
        p.command("echo $$ > %s; exec sleep 100" % pid_file)
        deadline = time.monotonic() + WAIT
        def read_pid():
            try:
                with open(pid_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""

        while not read_pid():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        pid = int(read_pid())
        # Started: from here on the script ignores the polite kill.
        p.wait_sysknot("upgrade")
        mark = p.peer.mark()
        p.peer.say("close")
        p.peer.expect("state 0")
        p.wait_sysknot("zorp-api ble-setup disconnected")
        def running():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split()[2] != "Z"
            except (FileNotFoundError, ProcessLookupError):
                # Gone between the open and the read: reaped already.
                return False

        while running():
            self.assertLess(time.monotonic(), deadline, "sleep 100 still runs")
            time.sleep(0.02)
        p.wait_sysknot("upgrade done")
        p.peer.wait_log("Connection closed during upgrade launch for session: " + upgrade, mark)
        self.assertEqual(p.sysknot_calls().count("zorp-api ble-setup disconnected"), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
