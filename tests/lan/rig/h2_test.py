#!/usr/bin/env python3
"""The LAN server over HTTP/2, end to end in the namespaces of the LAN rig (rig_test.py): curl with
--http2 and --http2-prior-knowledge, h2load, and the hand-driven client of ../h2_client.py for what
curl will not send (a reset or a GOAWAY in the middle of an upload, two bodies interleaved).

Usage: h2_test.py DRIVER [unittest args]; root only, exits 77 (skipped) like the rig.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import rig_test as rig  # noqa: E402
import h2_client  # noqa: E402
from h2_client import GOAWAY, RST_STREAM, CANCEL, frame  # noqa: E402

SENDER_IP = rig.PEER_IPS[0]


def url(path):
    return f"https://{rig.INST_IP}:{rig.PORT}{path}"


def curl(*args, ip=SENDER_IP, timeout=120):
    """curl from `ip` in the peer namespace; (exit code, output)."""
    run = subprocess.run(["curl", "-sk", "--noproxy", "*", "--interface", ip, "--max-time", str(timeout), *args],
                         capture_output=True, timeout=timeout + 10)
    return run.returncode, run.stdout


def status_version_body(*args, ip=SENDER_IP):
    code, out = curl(*args, "-w", "\n%{http_code} %{http_version}", ip=ip)
    body, _, tail = out.rpartition(b"\n")
    status, version = tail.decode().split()
    return int(status), version, body


class LanHttp2(unittest.TestCase):
    """One instance for the class; requests over HTTP/2 from addresses of the peer namespace."""

    @classmethod
    def setUpClass(cls):
        cls.inst = rig.Instance("h2")
        cls.info = cls.inst.call("lan_start")
        cls.inbox = os.path.join(cls.inst.data, "lan-inbox")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def setUp(self):
        self.inst.call("rig_timing", {"offerHoldMs": 60000, "idleEndMs": 120000})
        self.sender = rig.Sender(SENDER_IP, alias="二号")
        self.opened = []

    def tearDown(self):
        for session in self.opened:
            self.inst.call("lan_cancel", {"sessionId": session})

    def history(self):
        return self.inst.call("lan_history")

    def inbox_names(self):
        return sorted(os.listdir(self.inbox)) if os.path.isdir(self.inbox) else []

    def accepted(self, files):
        """An offer over HTTP/2 (curl), accepted: (session id, tokens)."""
        mark = self.inst.mark()
        body = os.path.join(rig.WORK, "offer.json")
        with open(body, "wb") as f:
            f.write(self.sender.offer_body(files))
        out = {}

        def offer():
            out["answer"] = status_version_body("--http2", "-H", "Content-Type: application/json",
                                                "--data-binary", "@" + body, url("/api/localsend/v2/prepare-upload"))

        t = threading.Thread(target=offer)
        t.start()
        ev = self.inst.wait_event("lan://incoming", since=mark)
        self.inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True})
        t.join(30)
        status, version, res = out["answer"]
        self.assertEqual((status, version), (200, "2"))
        res = json.loads(res)
        self.opened.append(res["sessionId"])
        return res["sessionId"], res["files"]

    def h2(self):
        return h2_client.H2(rig.INST_IP, rig.PORT, source=SENDER_IP)

    def upload_headers(self, session, fid, token, size):
        return [("content-length", str(size)), ("content-type", "application/octet-stream")], \
            rig.Sender.upload_path(session, fid, token)

    def test_info_register_limits_and_hidden_refusals(self):
        for flag in ("--http2", "--http2-prior-knowledge"):
            status, version, body = status_version_body(flag, url("/api/localsend/v2/info"))
            self.assertEqual((status, version), (200, "2"), flag)
            self.assertEqual(json.loads(body)["fingerprint"], self.info["fingerprint"])
            self.assertNotIn("announce", json.loads(body))

        # Register from another address: the peer is remembered with the connection's address.
        peer = {"alias": "h2 peer", "version": "2.0", "fingerprint": "%064x" % 0x2222, "port": rig.PORT,
                "protocol": "https", "download": False}
        mark = self.inst.mark()
        status, version, body = status_version_body(
            "--http2", "-H", "Content-Type: application/json", "--data-binary", json.dumps(peer),
            url("/api/localsend/v2/register"), ip=rig.PEER_IPS[2])
        self.assertEqual((status, version, json.loads(body)["fingerprint"]), (200, "2", self.info["fingerprint"]))
        self.inst.wait_event("lan://peers", lambda p: any(x["id"] == peer["fingerprint"] and
                                                          x["ip"] == rig.PEER_IPS[2] for x in p["peers"]), since=mark)

        big = os.path.join(rig.WORK, "big-register.json")
        with open(big, "wb") as f:
            f.write(json.dumps(peer).encode() + b" " * (2 * 1024 * 1024))
        cases = [  # curl arguments, path, status, body
            (["-H", "Content-Type: application/json", "--data-binary", "@" + big], "/api/localsend/v2/register",
             413, b"Failed to buffer the request body: length limit exceeded"),
            (["-H", "Content-Type: text/plain", "--data-binary", "{}"], "/api/localsend/v2/register",
             415, b"Expected request with `Content-Type: application/json`"),
            (["-X", "POST"], "/api/localsend/v2/info", 405, b""),
            ([], "/api/localsend/v2/nothing", 404, b""),
        ]
        for args, path, status, body in cases:
            self.assertEqual(status_version_body("--http2", *args, url(path)), (status, "2", body), path)

        # Many requests over few connections at once.
        run = subprocess.run(["h2load", "-n", "600", "-c", "3", "-m", "20", url("/api/localsend/v2/info")], capture_output=True, text=True, timeout=120)
        self.assertIn("600 succeeded, 0 failed, 0 errored", run.stdout, run.stdout + run.stderr)
        self.assertIn("status codes: 600 2xx", run.stdout)

        self.inst.call("lan_set_visible", {"visible": False})
        try:
            for args, path in (([], "/api/localsend/v2/info"),
                               (["-H", "Content-Type: application/json", "--data-binary", json.dumps(peer)],
                                "/api/localsend/v2/register"),
                               ([], "/api/lumavesta/v1/avatar"),
                               (["-H", "Content-Type: application/json", "--data-binary",
                                 self.sender.offer_body([("a", "a.txt", 1)])], "/api/localsend/v2/prepare-upload")):
                self.assertEqual(status_version_body("--http2", *args, url(path)), (403, "2", b""), path)
        finally:
            self.inst.call("lan_set_visible", {"visible": True})

    def test_a_100_mb_upload_arrives_byte_identical_in_bounded_memory(self):
        src = os.path.join(rig.WORK, "h2-100.bin")
        with open(src, "wb") as f:
            for _ in range(100):
                f.write(os.urandom(1 << 20))
        size = os.path.getsize(src)
        session, tokens = self.accepted([("big", "h2-大文件.bin", size)])
        mark = self.inst.mark()
        self.inst.reset_peak_memory()
        before = self.inst.memory_kib("VmRSS")
        status, version, body = status_version_body(
            "--http2", "-X", "POST", "-T", src, url(rig.Sender.upload_path(session, "big", tokens["big"])))
        peak = self.inst.memory_kib("VmHWM")
        self.assertEqual((status, version, body), (200, "2", b""))
        print(f"\n  100 MB over HTTP/2: driver RSS {before >> 10} MiB, peak {peak >> 10} MiB", file=sys.stderr)
        rig.assert_memory_below(self, peak - before, 48 * 1024, "windows and write batches, never the file")
        with open(os.path.join(self.inbox, "h2-大文件.bin"), "rb") as got, open(src, "rb") as sent:
            self.assertEqual(hashlib.sha256(got.read()).digest(), hashlib.sha256(sent.read()).digest())
        progress = [p for p in self.inst.events_named("lan://progress", since=mark) if p["fileId"] == "big"]
        self.assertEqual(progress[0]["received"], 0)
        self.assertEqual(progress[-1]["received"], size)
        # Reports come at most every 200 ms: a fast link may give only the first and the last.
        self.assertEqual([p["received"] for p in progress], sorted(p["received"] for p in progress))
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session}, since=mark)
        record = next(r for r in self.history() if r["fileName"] == "h2-大文件.bin")
        self.assertEqual(record["status"], "done")
        os.remove(src)

    def test_two_uploads_on_one_connection_at_once(self):
        a, b = os.urandom(6 << 20), os.urandom(5 << 20)
        session, tokens = self.accepted([("a", "h2-a.bin", len(a)), ("b", "h2-b.bin", len(b))])
        mark = self.inst.mark()
        c = self.h2()
        try:
            sids = {}
            for fid, data in (("a", a), ("b", b)):
                headers, path = self.upload_headers(session, fid, tokens[fid], len(data))
                sids[fid] = c.request("POST", path, headers, end=False)
            # Both have begun before either has its body: one frame of each in turn.
            self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "b" and p["received"] == 0, since=mark)
            self.assertEqual(self.inst.events_named("lan://incoming-clear", since=mark), [])
            c.send_bodies({sids["a"]: a, sids["b"]: b})
            self.assertEqual([c.body_of(sids[f])[:2] for f in ("a", "b")], [("200", b""), ("200", b"")])
        finally:
            c.close()
        for name, data in (("h2-a.bin", a), ("h2-b.bin", b)):
            with open(os.path.join(self.inbox, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session}, since=mark)

    def test_cancel_mid_upload_over_the_same_connection(self):
        session, tokens = self.accepted([("a", "h2-cancel.bin", 1 << 20), ("b", "h2-other.bin", 10)])
        ids = [r["id"] for r in self.history()[:2]]
        mark = self.inst.mark()
        c = self.h2()
        try:
            headers, path = self.upload_headers(session, "a", tokens["a"], 1 << 20)
            sid = c.request("POST", path, headers, end=False)
            c.send_bodies({sid: b"x" * 65536}, end=False)
            self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
            self.assertIn(".h2-cancel.bin.part", self.inbox_names())
            cancel = c.request("POST", "/api/localsend/v2/cancel?sessionId=" + session)
            self.assertEqual(c.body_of(cancel)[:2], ("200", b""))
            c.send_bodies({sid: b"y" * 65536}, end=False)
            self.assertEqual(c.body_of(sid)[:2], ("403", b""))
        finally:
            c.close()
        # The end names what did not arrive, and why.
        cancelled = [{"fileName": n, "error": "对方取消了发送"} for n in ("h2-cancel.bin", "h2-other.bin")]
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": cancelled},
                             since=mark)
        self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith("h2-cancel")])
        by_id = {r["id"]: r for r in self.history()}
        for i in ids:
            self.assertEqual((by_id[i]["status"], by_id[i]["error"]), ("cancelled", "对方取消了发送"))

    def test_a_reset_or_a_goaway_mid_upload_fails_the_file_and_removes_its_part(self):
        def reset(c, sid):
            c.send(frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big")))
            return c  # the connection goes on

        def reset_without_error(c, sid):
            # NO_ERROR, but the body had not ended: what is left of it is lost all the same.
            c.send(frame(RST_STREAM, 0, sid, (0).to_bytes(4, "big")))
            return c

        def goaway_then_close(c, sid):
            c.send(frame(GOAWAY, 0, 0, (0).to_bytes(4, "big") + (0).to_bytes(4, "big")))
            c.close()
            return None

        # Each fails the file at once, long before the body's idle time (60 s) would.
        for end_upload in (reset, reset_without_error, goaway_then_close):
            with self.subTest(end_upload.__name__):
                name = f"h2-{end_upload.__name__}.bin"
                session, tokens = self.accepted([("a", name, 4 << 20), ("b", "after.txt", 3)])
                rid = next(r["id"] for r in self.history() if r["fileName"] == name)
                mark = self.inst.mark()
                c = self.h2()
                headers, path = self.upload_headers(session, "a", tokens["a"], 4 << 20)
                sid = c.request("POST", path, headers, end=False)
                c.send_bodies({sid: b"r" * (1 << 20)}, end=False)
                self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
                still = end_upload(c, sid)
                self.inst.wait_event("lan://history", lambda p: any(
                    r["id"] == rid and r["status"] == "failed" for r in p["items"]), timeout=20, since=mark)
                record = next(r for r in self.history() if r["id"] == rid)
                self.assertEqual(record["error"], "连接中断，文件没有收全")
                self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith(name)])
                # The session goes on for its other file; after a reset, on the same connection.
                c = still or self.h2()
                headers, path = self.upload_headers(session, "b", tokens["b"], 3)
                sid = c.request("POST", path, headers, end=False)
                c.send_bodies({sid: b"abc"})
                self.assertEqual(c.body_of(sid)[:2], ("200", b""))
                c.close()
                failed = [{"fileName": name, "error": "连接中断，文件没有收全"}]
                self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": failed},
                                     since=mark)

    def test_a_goaway_leaves_the_open_upload_to_finish(self):
        data = os.urandom(3 << 20)
        session, tokens = self.accepted([("a", "h2-after-goaway.bin", len(data))])
        c = self.h2()
        try:
            headers, path = self.upload_headers(session, "a", tokens["a"], len(data))
            sid = c.request("POST", path, headers, end=False)
            c.send_bodies({sid: data[:1 << 20]}, end=False)
            # No stream of the server's own was taken (it opens none): last stream 0.
            c.send(frame(GOAWAY, 0, 0, (0).to_bytes(4, "big") + (0).to_bytes(4, "big")))
            c.send_bodies({sid: data[1 << 20:]})
            self.assertEqual(c.body_of(sid)[:2], ("200", b""))
        finally:
            c.close()
        with open(os.path.join(self.inbox, "h2-after-goaway.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_stop_drops_http2_connections_at_once_and_fails_the_upload(self):
        session, tokens = self.accepted([("a", "h2-stopped.bin", 4 << 20)])
        rid = next(r["id"] for r in self.history() if r["fileName"] == "h2-stopped.bin")
        mark = self.inst.mark()
        c = self.h2()
        try:
            headers, path = self.upload_headers(session, "a", tokens["a"], 4 << 20)
            sid = c.request("POST", path, headers, end=False)
            c.send_bodies({sid: b"s" * (1 << 20)}, end=False)
            self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
            start = time.monotonic()
            self.inst.call("lan_stop")
            self.assertEqual(c.until(lambda e: False, limit=10), ["eof"])
            self.assertLess(time.monotonic() - start, 5)
            # The stopped runtime's upload still ends: its record fails, its part goes.
            self.inst.wait_event("lan://history", lambda p: any(
                r["id"] == rid and r["status"] == "failed" for r in p["items"]), timeout=20, since=mark)
            self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith("h2-stopped.bin")])
        finally:
            c.close()
            self.opened.clear()
            self.inst.call("lan_start")
        record = next(r for r in self.history() if r["id"] == rid)  # as stored
        self.assertEqual((record["status"], record["error"]), ("failed", "连接中断，文件没有收全"))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    rig.DRIVER = os.path.abspath(sys.argv.pop(1))
    rig.SANITIZED = rig.is_sanitized(rig.DRIVER)
    if os.geteuid() != 0 or not rig.shutil.which("ip") or not rig.shutil.which("openssl"):
        print("skipped: needs root, iproute2 and openssl")
        return 77
    rig.WORK = tempfile.mkdtemp(prefix="lan-rig-h2-")
    rig.setup_namespaces()
    os.makedirs(rig.WORK, exist_ok=True)
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
