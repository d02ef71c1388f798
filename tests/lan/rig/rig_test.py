#!/usr/bin/env python3
"""The LAN service end to end, in network namespaces made here.

One instance (the headless driver hosting the core, with its own HOME, XDG
folders, data directory and D-Bus session) lives in namespace "inst"; the
Python LocalSend v2 peers of this file live in namespace "peer", joined to it
by a veth pair. Private addresses exist only inside the two namespaces, and
everything is removed on exit. Needs root, iproute2, openssl and
python3-zeroconf; exits 77 (skipped) without them.

Usage: rig_test.py DRIVER [unittest args]
"""
import atexit
import concurrent.futures
import ctypes
import hashlib
import http.server
import json
import multiprocessing
import os
import queue
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PORT = 53317
GROUP = "224.0.0.167"
TAG = f"{os.getpid() % 100000}"
NS_INST = f"lvri{TAG}"
NS_PEER = f"lvrp{TAG}"
NET = 10 + (os.getpid() % 200)  # 10.<NET>… keeps parallel runs apart
INST_IP = f"10.{NET}.7.1"
PEER_IPS = [f"10.{NET}.7.{n}" for n in (10, 11, 12, 13)]
OUTSIDE_IP = f"172.{16 + NET % 16}.99.5"  # on the same link, outside the instance's subnet
DRIVER = None
WORK = None
# What AddressSanitizer, LeakSanitizer and UBSan print first in a report.
SANITIZER_REPORT = re.compile(r"ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error: ")
SANITIZED = False  # the driver is an AddressSanitizer build (scripts/sanitize)


def is_sanitized(driver):
    return "libasan" in sh("ldd", driver, check=False).stdout


def assert_memory_below(case, used_kib, limit_kib, what):
    """The driver's memory grew by less than the limit; not checked in a sanitizer build, whose
    shadow memory and quarantine of freed blocks are no measure of the app's own."""
    if SANITIZED:
        print(f"  ({what}: not checked in a sanitizer build)", file=sys.stderr)
        return
    case.assertLess(used_kib, limit_kib, what)


# How many times longer a peer gives a sanitizer build to answer. ASan's checks slow the server's own work
# a few times over; on two cores the attacks' processes share what is left, the HTTP/2 attack's clients then
# give up on it, and their reconnections and bodies slow it further.
SANITIZER_SLOWDOWN = 3


def answer_time(seconds):
    """The time a peer gives the driver to answer: `seconds`, or SANITIZER_SLOWDOWN times it in a sanitizer build."""
    return seconds * SANITIZER_SLOWDOWN if SANITIZED else seconds


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def in_ns(ns, *args, check=True):
    return sh("ip", "netns", "exec", ns, *args, check=check)


def teardown():
    for ns in (NS_INST, NS_PEER):
        sh("ip", "netns", "del", ns, check=False)
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def setup_namespaces():
    teardown()
    atexit.register(teardown)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    sh("ip", "netns", "add", NS_INST)
    sh("ip", "netns", "add", NS_PEER)
    # Names free of the words that exclude an interface.
    sh("ip", "link", "add", "lvra" + TAG, "type", "veth", "peer", "name", "lvrb" + TAG)
    sh("ip", "link", "set", "lvra" + TAG, "netns", NS_INST)
    sh("ip", "link", "set", "lvrb" + TAG, "netns", NS_PEER)
    in_ns(NS_INST, "ip", "link", "set", "lvra" + TAG, "name", "lan0")
    in_ns(NS_PEER, "ip", "link", "set", "lvrb" + TAG, "name", "lan0")
    in_ns(NS_INST, "ip", "addr", "add", INST_IP + "/24", "dev", "lan0")
    for ip in PEER_IPS:
        in_ns(NS_PEER, "ip", "addr", "add", ip + "/24", "dev", "lan0")
    in_ns(NS_PEER, "ip", "addr", "add", OUTSIDE_IP + "/24", "dev", "lan0")
    for ns in (NS_INST, NS_PEER):
        in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(ns, "ip", "link", "set", "lan0", "up")
        in_ns(ns, "ip", "route", "add", "224.0.0.0/4", "dev", "lan0")
    # The out-of-subnet sender must reach the instance at all.
    for key in ("all", "default", "lan0"):
        in_ns(NS_INST, "sysctl", "-qw", f"net.ipv4.conf.{key}.rp_filter=0")
    in_ns(NS_INST, "ip", "route", "add", OUTSIDE_IP + "/32", "dev", "lan0")
    # This process itself becomes a host of the peer namespace.
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{NS_PEER}", os.O_RDONLY)
    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


# ---- the instance ---------------------------------------------------------------


class Instance:
    """The driver in the instance namespace: commands in, replies and events out."""

    def __init__(self, name="a", data=None, ns=None, path=None, preload=None):
        self.home = os.path.join(WORK, f"home-{name}")
        self.data = data or os.path.join(WORK, f"data-{name}")
        for d in (self.home, self.data):
            os.makedirs(d, exist_ok=True)
        env = {
            "PATH": path or os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "LUMAVESTA_DATA_DIR": self.data,
            "LUMAVESTA_CREDENTIALS": "memory",
        }
        # A sanitizer build reads its options from these (scripts/sanitize sets them).
        env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")})
        if preload:
            env["LD_PRELOAD"] = preload
            # A sanitizer's runtime would refuse to come after it.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns or NS_INST, "dbus-run-session", "--", DRIVER],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, bufsize=1,
            errors="replace")
        self.replies = {}
        self.events = []
        self.reports = []  # sanitizer lines the driver printed
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.stderr_reader.start()
        self.wait(lambda: self.ready, 20, "driver ready")

    ready = False

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                sys.stderr.write(line)  # what a debugger or sanitizer says
                continue
            with self.cv:
                if msg["t"] == "ready":
                    self.ready = True
                elif msg["t"] == "reply":
                    self.replies[msg["id"]] = msg
                elif msg["t"] == "event":
                    self.events.append((msg["event"], msg["payload"]))
                self.cv.notify_all()

    def _read_stderr(self):
        # Shown as it comes; a sanitizer's report is also kept, to fail the case.
        for line in self.proc.stderr:
            sys.stderr.write(line)
            if SANITIZER_REPORT.search(line):
                self.reports.append(line.rstrip())

    def wait(self, pred, timeout, what):
        with self.cv:
            if not self.cv.wait_for(pred, timeout):
                raise AssertionError(f"no {what} within {timeout} s")

    def send(self, cmd, args=None):
        """Sends a command without waiting; its id."""
        with self.cv:
            self.next_id += 1
            n = self.next_id
        self.proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return n

    def result(self, n, cmd, timeout=30):
        self.wait(lambda: n in self.replies, timeout, f"reply to {cmd}")
        msg = self.replies.pop(n)
        if not msg["ok"]:
            raise CommandFailed(msg["error"])
        return msg["value"]

    def call(self, cmd, args=None, timeout=30):
        n = self.send(cmd, args)
        self.wait(lambda: n in self.replies, timeout, f"reply to {cmd}")
        msg = self.replies.pop(n)
        if not msg["ok"]:
            raise CommandFailed(msg["error"])
        return msg["value"]

    def mark(self):
        with self.cv:
            return len(self.events)

    def wait_event(self, name, pred=lambda p: True, timeout=10, since=0):
        found = []

        def seen():
            for ev, payload in self.events[since:]:
                if ev == name and pred(payload):
                    found.append(payload)
                    return True
            return False

        self.wait(seen, timeout, f"event {name}")
        return found[0]

    def events_named(self, name, since=0):
        with self.cv:
            return [p for ev, p in self.events[since:] if ev == name]

    def driver_pid(self):
        """The driver itself, under `ip netns exec` and dbus-run-session."""
        todo, exe = [self.proc.pid], os.path.basename(DRIVER)
        while todo:
            pid = todo.pop()
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == exe:
                return pid
            for child in os.listdir("/proc"):
                if child.isdigit():
                    try:
                        with open(f"/proc/{child}/stat") as f:
                            if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                                todo.append(int(child))
                    except (OSError, ValueError, IndexError):
                        pass
        raise AssertionError("no driver process")

    def memory_kib(self, field):
        """VmRSS or VmHWM (the peak) of the driver."""
        with open(f"/proc/{self.driver_pid()}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    def reset_peak_memory(self):
        with open(f"/proc/{self.driver_pid()}/clear_refs", "w") as f:
            f.write("5")

    def close(self):
        """Ends the driver; fails when it did not exit cleanly: a non-zero status, a hang at
        exit, or a sanitizer's report (a crash or a leak at shutdown)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            code = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.stderr_reader.join(timeout=10)
        if code != 0 or self.reports:
            raise AssertionError(f"driver {os.path.basename(self.home)} ended with "
                                 f"{'no exit within 20 s' if code is None else f'status {code}'}"
                                 + "".join(f"\n  {line}" for line in self.reports[:5]))


def close_all(*instances):
    """Closes every instance, then fails with the first that did not end cleanly."""
    failures = []
    for inst in instances:
        try:
            inst.close()
        except AssertionError as e:
            failures.append(e)
    if failures:
        raise failures[0]


class CommandFailed(Exception):
    pass


def instance_fingerprint_by_openssl():
    """The SHA-256 of the certificate the instance's server presents."""
    out = in_ns(NS_INST, "sh", "-c",
                f"openssl s_client -connect {INST_IP}:{PORT} </dev/null 2>/dev/null"
                " | openssl x509 -outform DER | openssl dgst -sha256 -r").stdout
    return out.split()[0].lower()


# ---- a LocalSend v2 peer ------------------------------------------------------------


def make_cert(name):
    key = os.path.join(WORK, f"{name}.key")
    cert = os.path.join(WORK, f"{name}.pem")
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "2", "-subj", f"/CN={name}")
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest().upper()


class FakePeer:
    """A LocalSend v2 device: HTTPS on ip:53317 and UDP on ip:53317."""

    def __init__(self, ip, alias="Fake", model="Linux", https=True):
        self.ip = ip
        self.alias = alias
        self.model = model
        self.cert, self.key, self.fingerprint = make_cert("peer-" + ip.replace(".", "-"))
        self.requests = queue.Queue()
        self.register_statuses = []  # answers to give before the default 200
        self.visible = True
        self.avatar = None  # bytes, or None for 404
        self.get_routes = {}  # path → handler(request handler, query), for other GET routes
        self.server = None
        if https:
            self._serve()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((ip, PORT))
        self.udp.settimeout(0.2)

    def record(self, announce=None, port=PORT):
        r = {"alias": self.alias, "version": "2.0", "deviceModel": self.model, "deviceType": "desktop",
             "fingerprint": self.fingerprint, "port": port, "protocol": "https", "download": False}
        if announce is not None:
            r["announce"] = announce
        return r

    def _serve(self):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def answer(self, status, body=b"", ctype="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                peer.requests.put(("GET", self.path, self.client_address[0], b""))
                route = peer.get_routes.get(self.path.split("?")[0])
                if route:
                    return route(self, self.path.partition("?")[2])
                if self.path == "/api/localsend/v2/info":
                    self.answer(200, json.dumps(peer.record()).encode())
                elif self.path == "/api/lumavesta/v1/avatar" and peer.avatar is not None:
                    self.answer(200, peer.avatar, "image/jpeg")
                else:
                    self.answer(404)

            def do_POST(self):
                if self.path.split("?")[0] != "/api/localsend/v2/register" and peer.handle_post(self):
                    return
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                peer.requests.put(("POST", self.path, self.client_address[0], body))
                if self.path != "/api/localsend/v2/register":
                    return self.answer(404)
                status = peer.register_statuses.pop(0) if peer.register_statuses else 200
                self.answer(status, json.dumps(peer.record()).encode() if status == 200 else b"")

        self.server = http.server.ThreadingHTTPServer((self.ip, PORT), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def handle_post(self, handler):
        """Transfer routes, for a receiver; False: not handled here."""
        return False

    def announce(self, record=None, to=(GROUP, PORT), size=None):
        data = json.dumps(record or self.record(announce=True), separators=(",", ":")).encode()
        if size:
            data += b" " * (size - len(data))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.ip))
        s.bind((self.ip, 0))
        s.sendto(data, to)
        s.close()

    def udp_datagrams(self, timeout):
        """The datagrams that reach ip:53317 by unicast within `timeout`."""
        got, end = [], time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                data, src = self.udp.recvfrom(65536)
                got.append((data, src))
            except socket.timeout:
                pass
        return got

    def requests_until_quiet(self, quiet, limit):
        """Requests until none came for `quiet` seconds, at most `limit` seconds in all."""
        got, end = [], time.monotonic() + limit
        while time.monotonic() < end:
            req = self.next_request(quiet)
            if req is None:
                break
            got.append(req)
        return got

    def next_request(self, timeout):
        try:
            return self.requests.get(timeout=timeout)
        except queue.Empty:
            return None

    def drain(self):
        while not self.requests.empty():
            self.requests.get_nowait()

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        self.udp.close()


class GroupListener:
    """Everything sent to 224.0.0.167:53317 on the link, as seen in the peer namespace."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind((GROUP, PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(PEER_IPS[0]))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.s.settimeout(0.2)

    def collect(self, seconds, stop_after=None, only_from=INST_IP):
        got, end = [], time.monotonic() + seconds
        while time.monotonic() < end and (stop_after is None or len(got) < stop_after):
            try:
                data, src = self.s.recvfrom(65536)
            except socket.timeout:
                continue
            if only_from is None or src[0] == only_from:
                got.append((data, src))
        return got

    def close(self):
        self.s.close()


# ---- the tests ---------------------------------------------------------------------------------


def hex_name(n):
    return "%064x" % n


class LanRig(unittest.TestCase):
    """One running instance for the whole class; each test leaves it visible."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("a")
        cls.info = cls.inst.call("lan_start")
        cls.group = GroupListener()

    @classmethod
    def tearDownClass(cls):
        cls.group.close()
        cls.inst.close()

    def peers(self):
        return self.inst.call("lan_peers")

    def wait_peer(self, fingerprint, timeout=10, since=0):
        return self.inst.wait_event(
            "lan://peers", lambda p: any(x["id"] == fingerprint for x in p["peers"]), timeout, since)

    def test_start_answers_its_address_and_the_certificates_fingerprint(self):
        self.assertEqual(list(self.info.keys()), ["visible", "alias", "fingerprint", "ips"])
        self.assertTrue(self.info["visible"])
        self.assertEqual(self.info["ips"], [INST_IP])
        self.assertEqual(self.info["fingerprint"], instance_fingerprint_by_openssl())
        again = self.inst.call("lan_start")
        self.assertEqual(again["fingerprint"], self.info["fingerprint"])

    def test_announcements_are_byte_exact_and_keep_coming(self):
        got = self.group.collect(8, stop_after=3)
        self.assertGreaterEqual(len(got), 3, "three announcements within 8 s")
        expected = ('{"alias":%s,"version":"2.0","deviceModel":"Lumavesta","deviceType":"desktop",'
                    '"fingerprint":"%s","port":53317,"protocol":"https","download":false,"announce":true}'
                    % (json.dumps(self.info["alias"], ensure_ascii=False), self.info["fingerprint"]))
        for data, src in got:
            self.assertEqual(data.decode(), expected)
            self.assertEqual(src[0], INST_IP)
            self.assertNotEqual(src[1], PORT, "sent from (ip, 0), not the shared socket")

    def test_an_announcement_with_port_zero_gets_a_reply_from_53317_and_a_pinned_register(self):
        peer = FakePeer(PEER_IPS[1], alias="零号")
        try:
            mark = self.inst.mark()
            peer.announce(peer.record(announce=True, port=0))
            self.wait_peer(peer.fingerprint, since=mark)
            replies = [(d, s) for d, s in peer.udp_datagrams(3) if s[0] == INST_IP]
            self.assertTrue(replies, "a UDP reply")
            data, src = replies[0]
            self.assertEqual(src, (INST_IP, PORT))
            reply = json.loads(data)
            self.assertIs(reply["announce"], False)
            self.assertEqual(reply["fingerprint"], self.info["fingerprint"])
            req = peer.next_request(6)
            self.assertIsNotNone(req, "a register call")
            method, path, src_ip, body = req
            self.assertEqual((method, path, src_ip), ("POST", "/api/localsend/v2/register", INST_IP))
            sent = json.loads(body, object_pairs_hook=list)
            self.assertEqual([k for k, _ in sent], ["alias", "version", "deviceModel", "deviceType",
                                                    "fingerprint", "port", "protocol", "download"])
            row = next(p for p in self.peers() if p["id"] == peer.fingerprint)
            self.assertEqual((row["ip"], row["port"], row["deviceModel"], row["alias"]),
                             (PEER_IPS[1], PORT, "Linux", "零号"))
        finally:
            peer.close()

    def test_dropped_datagrams_leave_no_peer(self):
        peer = FakePeer(PEER_IPS[2], https=False)
        try:
            rec = peer.record(announce=False)
            peer.announce(rec, size=5000)
            dup = json.dumps(rec, separators=(",", ":"))[:-1] + ',"port":1}'
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((peer.ip, 0))
            s.sendto(dup.encode(), (GROUP, PORT))
            s.sendto(b"\xff{not json", (GROUP, PORT))
            s.close()
            # A marker peer sent afterwards arrives; the dropped ones never did.
            marker = FakePeer(PEER_IPS[3], https=False)
            try:
                mark = self.inst.mark()
                marker.announce(marker.record(announce=False))
                self.wait_peer(marker.fingerprint, since=mark)
                self.assertNotIn(peer.fingerprint, [p["id"] for p in self.peers()])
            finally:
                marker.close()
        finally:
            peer.close()

    def test_an_out_of_subnet_sender_is_seen_but_gets_no_reply(self):
        peer = FakePeer(OUTSIDE_IP)
        # The periodic probe of known peers may register too; it asks for info after a refusal, the
        # answer to an announcement never does. So every register here is refused and counted.
        peer.register_statuses = [403] * 100
        try:
            mark = self.inst.mark()
            peer.announce()
            self.wait_peer(peer.fingerprint, since=mark)
            self.assertEqual([d for d, s in peer.udp_datagrams(3) if s[0] == INST_IP], [])
            calls = [(m, p) for m, p, _, _ in peer.requests_until_quiet(2, 20)]
            registers = calls.count(("POST", "/api/localsend/v2/register"))
            infos = calls.count(("GET", "/api/localsend/v2/info"))
            self.assertEqual(registers, 2 * infos, f"a register follow-up among {calls}")
        finally:
            peer.close()

    def test_peers_expire_and_invented_fingerprints_stay_bounded(self):
        peer = FakePeer(PEER_IPS[2], https=False)
        try:
            mark = self.inst.mark()
            rec = peer.record(announce=False)
            for n in range(1, 301):
                rec["fingerprint"] = "%064X" % n
                peer.announce(rec)
                if n % 25 == 0:  # in batches that the socket's buffer holds
                    self.wait_peer(rec["fingerprint"], timeout=30, since=mark)
            invented = [p for p in self.peers() if p["ip"] == PEER_IPS[2]]
            self.assertLessEqual(len(self.peers()), 256)
            self.assertGreater(len(invented), 200)
            # Nobody announces them again: 30 s after the last sighting they are gone.
            self.inst.wait_event("lan://peers",
                                 lambda p: not any(x["ip"] == PEER_IPS[2] for x in p["peers"]),
                                 timeout=45, since=self.inst.mark())
        finally:
            peer.close()

    def test_registers_with_megabyte_texts_keep_the_table_its_events_and_the_file_small(self):
        ctx = no_verify()

        def register(record):
            body = json.dumps(record, ensure_ascii=False).encode()
            conn = http.client.HTTPSConnection(INST_IP, PORT, context=ctx, timeout=60,
                                               source_address=(PEER_IPS[2], 0))
            try:
                conn.request("POST", "/api/localsend/v2/register", body=body,
                             headers={"Content-Type": "application/json"})
                res = conn.getresponse()
                res.read()
                return res.status, len(body)
            finally:
                conn.close()

        def record(n):  # a 1 MB alias, a 256 KB model
            return {"alias": chr(0x4E00 + n) + "长" * 350000, "version": "2.0", "deviceModel": "m" * 262144,
                    "deviceType": "desktop", "fingerprint": "%064x" % (0xBEEF00 + n), "port": PORT,
                    "protocol": "https", "download": False}

        self.inst.reset_peak_memory()
        before = self.inst.memory_kib("VmRSS")
        mark = self.inst.mark()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(register, (record(n) for n in range(100))))
        peak = self.inst.memory_kib("VmHWM")
        self.assertEqual({status for status, _ in answers}, {200})
        sent = sum(size for _, size in answers)

        rows = {p["id"]: p for p in self.peers()}
        for n in range(100):
            row = rows["%064x" % (0xBEEF00 + n)]
            self.assertEqual(row["alias"], chr(0x4E00 + n) + "长" * 127)
            self.assertEqual(row["deviceModel"], "m" * 128)
        payloads = self.inst.events_named("lan://peers", mark)
        events = [len(json.dumps(p, ensure_ascii=False).encode()) for p in payloads]
        largest = max(events)
        print(f"\n  100 registers, {sent >> 20} MiB sent: driver RSS {before >> 10} MiB, peak {peak >> 10} MiB;"
              f" {len(events)} peers events, {sum(events) >> 10} KiB in all, largest {largest >> 10} KiB;"
              f" lan-known.json {os.path.getsize(os.path.join(self.inst.data, 'lan-known.json'))} bytes",
              file=sys.stderr)
        for size, p in zip(events, payloads):
            self.assertLess(size, 1024 * len(p["peers"]), "a kilobyte a peer at most, whatever it sent")
        self.assertLess(sum(events) * 20, sent)
        self.assertLess(os.path.getsize(os.path.join(self.inst.data, "lan-known.json")), 64 * 1024)
        # Eight bodies read whole at a time, and nothing of them kept: the peak grows by far
        # less than what came in (the 1 MB texts kept whole made it 935 MB).
        assert_memory_below(self, peak - before, (sent + 2047) // 2048, "the peak, by far less than what came in")

        # The same sighting again changes nothing and sends nothing; the page hears the
        # times again at most every 5 s.
        mark = self.inst.mark()
        for _ in range(20):
            self.assertEqual(register(record(0))[0], 200)
        self.assertLess(len(self.inst.events_named("lan://peers", mark)), 5)

    def test_mdns_resolves_instance_port_txt_and_address(self):
        from zeroconf import Zeroconf, ServiceBrowser, ServiceListener

        class Seen(ServiceListener):
            def __init__(self):
                self.added, self.removed = [], []

            def add_service(self, zc, type_, name):
                self.added.append(name)

            def remove_service(self, zc, type_, name):
                self.removed.append(name)

            def update_service(self, zc, type_, name):
                pass

        zc = Zeroconf(interfaces=[PEER_IPS[0]])
        try:
            seen = Seen()
            ServiceBrowser(zc, "_localsend._tcp.local.", seen)
            end = time.monotonic() + 15
            while not seen.added and time.monotonic() < end:
                time.sleep(0.1)
            self.assertTrue(seen.added, "the service was browsed")
            name = seen.added[0]
            # The default alias has no ASCII letters: the fingerprint's first digits tell it apart.
            unnamed = "Lumavesta-" + self.info["fingerprint"][:4]
            self.assertEqual(name, unnamed + "._localsend._tcp.local.")
            info = zc.get_service_info("_localsend._tcp.local.", name, timeout=5000)
            self.assertIsNotNone(info)
            self.assertEqual(info.port, PORT)
            self.assertEqual(info.properties, {b"fn": self.info["fingerprint"].encode()})
            self.assertEqual(info.parsed_addresses(), [INST_IP])
            self.assertEqual(info.server, unnamed + ".local.")

            # Hidden: the goodbye reaches the browser.
            self.inst.call("lan_set_visible", {"visible": False})
            end = time.monotonic() + 10
            while not seen.removed and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(seen.removed, [name])
        finally:
            self.inst.call("lan_set_visible", {"visible": True})
            self.inst.call("lan_refresh")
            zc.close()

    def test_hidden_sends_nothing_answers_no_one_and_refuses_the_routes(self):
        peer = FakePeer(PEER_IPS[1])
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        try:
            mark = self.inst.mark()
            self.inst.call("lan_set_visible", {"visible": False})
            self.inst.wait_event("lan://visible", lambda p: p == {"visible": False}, since=mark)
            peer.drain()
            self.group.collect(0.5)  # what was in flight
            peer.announce()
            self.wait_peer(peer.fingerprint, since=mark)  # still remembers who it hears
            self.assertEqual(self.group.collect(5), [], "no announcements while hidden")
            self.assertEqual([d for d, s in peer.udp_datagrams(1) if s[0] == INST_IP], [], "no UDP reply")
            self.assertIsNone(peer.next_request(1), "no register follow-up")
            import http.client
            for method, path, body in (("GET", "/api/localsend/v2/info", None),
                                       ("POST", "/api/localsend/v2/register", json.dumps(peer.record())),
                                       ("GET", "/api/lumavesta/v1/avatar", None)):
                conn = http.client.HTTPSConnection(INST_IP, PORT, context=ctx, timeout=5)
                conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
                res = conn.getresponse()
                self.assertEqual((res.status, res.read()), (403, b""), path)
                conn.close()
        finally:
            self.inst.call("lan_set_visible", {"visible": True})
            peer.close()
        # Visible again: an announcement goes out at once; the mDNS registration with the next refresh.
        self.assertTrue(self.group.collect(3, stop_after=1))
        self.inst.call("lan_refresh")

    def test_register_refused_then_info_then_register_for_a_silent_known_peer_after_restart(self):
        peer = FakePeer(PEER_IPS[3], alias="Known")
        try:
            self.inst.call("lan_stop")
            known = {"version": 1, "items": [{"fingerprint": peer.fingerprint, "alias": "Known",
                                              "ip": peer.ip, "port": PORT, "lastSeenAt": 1}]}
            with open(os.path.join(self.inst.data, "lan-known.json"), "w") as f:
                json.dump(known, f)
            peer.register_statuses = [403]
            mark = self.inst.mark()
            self.inst.call("lan_start")
            steps = [peer.next_request(15) for _ in range(3)]
            self.assertNotIn(None, steps)
            self.assertEqual([(m, p) for m, p, _, _ in steps],
                             [("POST", "/api/localsend/v2/register"), ("GET", "/api/localsend/v2/info"),
                              ("POST", "/api/localsend/v2/register")])
            self.wait_peer(peer.fingerprint, since=mark)
        finally:
            peer.close()

    def test_two_first_starts_at_once_build_one_runtime(self):
        self.inst.call("lan_stop")
        mark = self.inst.mark()
        first, second = self.inst.send("lan_start"), self.inst.send("lan_start")
        a, b = self.inst.result(first, "lan_start"), self.inst.result(second, "lan_start")
        self.assertEqual(a, b)
        self.assertEqual(a["fingerprint"], self.info["fingerprint"])
        self.inst.call("lan_peers")  # both answered: whatever a start sends has been sent
        self.assertEqual(len(self.inst.events_named("lan://visible", since=mark)), 1)
        self.assertEqual(len(self.inst.events_named("lan://history", since=mark)), 1)

    def test_commands_answer_not_started_while_stopped(self):
        self.inst.call("lan_stop")
        try:
            self.assertIsNone(self.inst.call("lan_stop"))
            for cmd, args in (("lan_refresh", {}), ("lan_peers", {}), ("lan_avatars", {}),
                              ("lan_history", {}), ("lan_set_visible", {"visible": True})):
                with self.assertRaises(CommandFailed) as failed:
                    self.inst.call(cmd, args)
                self.assertEqual(str(failed.exception), "邻座还没启动", cmd)
        finally:
            self.inst.call("lan_start")

    def test_stop_start_cycles_each_find_a_peer_that_answers_only_by_unicast(self):
        peer = FakePeer(PEER_IPS[2], alias="Unicast", https=False)
        stop = threading.Event()

        # The peer answers each announcement the group listener hears by unicast only.
        def relay():
            while not stop.is_set():
                for data, src in self.group.collect(0.3):
                    rec = json.loads(data)
                    if rec.get("announce"):
                        peer.udp.sendto(json.dumps(peer.record(announce=False)).encode(), (src[0], PORT))

        t = threading.Thread(target=relay, daemon=True)
        t.start()
        try:
            for cycle in range(10):
                self.inst.call("lan_stop")
                mark = self.inst.mark()
                self.inst.call("lan_start")
                self.wait_peer(peer.fingerprint, timeout=4, since=mark)
        finally:
            stop.set()
            t.join()
            peer.close()

    def test_port_busy_while_tcp_53317_is_held(self):
        mark = self.inst.mark()
        self.inst.call("lan_stop")
        self.inst.wait_event("lan://port-busy", lambda p: p == {"busy": False}, since=mark)
        # Like any server, the holder binds past connections of the app's still in TIME-WAIT on the port.
        holder = subprocess.Popen(["ip", "netns", "exec", NS_INST, "python3", "-c",
                                   "import socket,sys,time\n"
                                   "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                   "s.bind(('0.0.0.0',%d));s.listen();print('up',flush=True)\n"
                                   "sys.stdin.read()" % PORT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "up")
            mark = self.inst.mark()
            info = self.inst.call("lan_start")
            self.assertEqual(info["ips"], [INST_IP])
            busy = self.inst.wait_event("lan://port-busy", lambda p: p["busy"], since=mark)
            self.assertEqual(busy, {"busy": True, "message": "53317 被占用。请关掉占用这个端口的程序后重试。"})
            # Discovery still works.
            self.assertTrue(self.group.collect(4, stop_after=1))
        finally:
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()
            self.inst.call("lan_stop")
            self.inst.call("lan_start")

    def test_avatar_answers_are_taken_only_when_they_are_jpegs_of_3_to_400000_bytes(self):
        peer = FakePeer(PEER_IPS[1], alias="Lv", model="Lumavesta")
        path = os.path.join(self.inst.data, "lan-avatars", peer.fingerprint + ".jpg")
        try:
            mark = self.inst.mark()
            peer.announce(peer.record(announce=False))
            self.wait_peer(peer.fingerprint, since=mark)
            cases = [  # body, stored afterwards
                (b"\xff\xd8", None),
                (b"\xff\xd8\xff" + b"x" * 399_998, None),
                (b"\xff\xd8\xfe" + b"x" * 100, None),
                (b"\xff\xd8\xff", b"\xff\xd8\xff"),
                (b"\xff\xd8\xff" + b"y" * 399_997, b"\xff\xd8\xff" + b"y" * 399_997),
            ]
            for body, stored in cases:
                peer.avatar = body
                peer.drain()
                self.inst.call("lan_refresh", timeout=60)
                got = None
                while True:
                    req = peer.next_request(0.5)
                    if req is None:
                        break
                    if req[1] == "/api/lumavesta/v1/avatar":
                        got = req
                self.assertIsNotNone(got, f"asked for the avatar ({len(body)} bytes)")
                on_disk = None
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        on_disk = f.read()
                self.assertEqual(on_disk, stored, f"{len(body)} bytes starting {body[:3].hex()}")
            table = self.inst.call("lan_avatars")
            self.assertEqual(table.get(peer.fingerprint), path)
        finally:
            peer.close()


# ---- neighbours: one address's attack against the others' share --------------------------------


class Attack:
    """`count` connections from each address of `ips` (one address or a list), each running `hold(seat)`
    and opened again whenever the server ends it, until stop(). They run in processes of their own, so
    that the peer measured here does not wait for this one's lock of the interpreter. `opened` counts the
    connections the server let in."""

    def __init__(self, ips, count, hold):
        ips = [ips] if isinstance(ips, str) else list(ips)
        self.stop_ev = multiprocessing.Event()
        self.count = multiprocessing.Value("i", 0)
        groups = [ips[i::6] for i in range(min(6, len(ips)))]
        self.procs = [multiprocessing.Process(target=self._threads, args=(group, count, hold), daemon=True)
                      for group in groups]
        for p in self.procs:
            p.start()

    def _threads(self, ips, count, hold):
        threads = [threading.Thread(target=self._run, args=(Seat(self, ip), hold), daemon=True)
                   for ip in ips for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def _run(self, seat, hold):
        while not self.stop_ev.is_set():
            began = time.monotonic()
            try:
                hold(seat)
            except (OSError, ssl.SSLError, ValueError):
                pass
            # At once after a connection the server held, a moment later after one it refused: hundreds
            # of threads that retry at once take more of the machine than the server they attack.
            self.stop_ev.wait(0.05 if time.monotonic() - began > 1 else 0.2)

    @property
    def opened(self):
        return self.count.value

    def settle(self, seats, timeout=30):
        """Waits, at most `timeout` s, until the server has let in `seats` connections and lets in fewer than
        16 more in half a second: the attack holds its seats instead of still coming in. On two busy cores
        its processes take seconds to start, and the hundreds of connections they then open at once are
        no measure of the server under a held attack."""
        deadline = time.monotonic() + timeout
        last = self.opened
        while time.monotonic() < deadline:
            self.stop_ev.wait(0.5)
            now = self.opened
            if now >= seats and now - last < 16:
                return
            last = now

    def stop(self):
        self.stop_ev.set()
        for p in self.procs:
            p.join(20)


class Seat:
    """One thread of an attack: its address, and what its hold needs."""

    def __init__(self, attack, ip):
        self.attack, self.ip, self.stop_ev = attack, ip, attack.stop_ev

    def tcp(self, timeout=5):
        s = socket.create_connection((INST_IP, PORT), timeout=timeout, source_address=(self.ip, 0))
        # The server closes a connection it refuses at once: seen here, it costs no TLS handshake.
        if select.select([s], [], [], 0.05)[0] and not s.recv(1, socket.MSG_PEEK):
            s.close()
            raise ConnectionRefusedError("refused")
        return s

    def counted(self):
        with self.attack.count.get_lock():
            self.attack.count.value += 1


def until_ended(a, s, every=0.5, nudge=None):
    """Reads what comes on `s` until the server ends it or the attack stops; `nudge(s)` after each `every` s
    in which nothing came."""
    s.settimeout(every)
    while not a.stop_ev.is_set():
        try:
            if not s.recv(4096):
                return
        except socket.timeout:
            if nudge:
                nudge(s)


def hold_idle_tcp(a):
    """A TCP connection that never says a word."""
    s = a.tcp()
    try:
        a.counted()
        until_ended(a, s)
    finally:
        s.close()


_attack_tls = []


def attack_tls():
    """One client context for every connection of an attack process: making one reads the system's
    certificates, which an attack that reconnects at once would do hundreds of times a second."""
    if not _attack_tls:
        _attack_tls.append(no_verify())
    return _attack_tls[0]


def hold_slow_head(a):
    """TLS, then a request head at one byte a second."""
    s = attack_tls().wrap_socket(a.tcp())
    try:
        a.counted()
        for b in b"GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n" * 100:
            if a.stop_ev.wait(1):
                return
            s.sendall(bytes([b]))
    finally:
        s.close()


def hold_h2_waiting_bodies(a):
    """HTTP/2 with a hundred requests whose bodies stop after their first 60 KB."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import h2_client
    c = h2_client.H2(INST_IP, PORT, source=a.ip, timeout=5)
    try:
        a.counted()
        sids = [c.request("POST", "/api/localsend/v2/register", [("content-type", "application/json"),
                                                                 ("content-length", "1000000")], end=False)
                for _ in range(100)]
        c.send_bodies({sid: b" " * 60_000 for sid in sids}, end=False)
        c.sock.settimeout(0.5)
        while not a.stop_ev.is_set():
            try:
                if c.read_frame() is None:
                    return
            except (socket.timeout, TimeoutError):
                pass
    finally:
        c.close()


class LanNeighbours(unittest.TestCase):
    """While one address attacks the server, a well-behaved peer on another is served, and the server's
    memory stays near what it holds at rest."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("neighbours")
        cls.inst.call("lan_start")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def served(self, seconds):
        """A fresh connection for each GET info from PEER_IPS[1] for `seconds`: (answered, asked)."""
        answered = asked = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            asked += 1
            answered += info_answered(PEER_IPS[1])
            time.sleep(0.1)
        return answered, asked

    def under_attack(self, name, holds, warm_up, seconds=8):
        idle = self.inst.memory_kib("VmRSS")
        self.inst.reset_peak_memory()
        attacks = [Attack(PEER_IPS[3], count, hold) for count, hold in holds]
        try:
            time.sleep(warm_up)
            answered, asked = self.served(seconds)
            peak = self.inst.memory_kib("VmHWM")
        finally:
            for a in attacks:
                a.stop()
        print(f"\n  {name}: {answered} of {asked} answered; driver RSS at rest {idle >> 10} MiB, peak "
              f"{peak >> 10} MiB; attack connections made: {[a.opened for a in attacks]}", file=sys.stderr)
        self.assertGreaterEqual(answered, 0.95 * asked, name)
        assert_memory_below(self, peak - idle, 100 * 1024, name)
        # Once it ends, its share is free again.
        self.assertEqual(self.served(1)[0] > 0, True)

    def test_idle_and_slow_connections_from_one_address_leave_the_others_their_share(self):
        self.under_attack("64 idle TCP and 64 slow TLS connections", [(64, hold_idle_tcp), (64, hold_slow_head)],
                          warm_up=2)

    def test_http2_requests_waiting_for_their_bodies_hold_neither_the_server_nor_its_memory(self):
        # More connections than the server takes in all, each with as many requests as it runs at once.
        self.under_attack("160 HTTP/2 connections of 100 requests whose bodies stall",
                          [(160, hold_h2_waiting_bodies)], warm_up=4)


# Thirty addresses of one machine, aliases on the peer namespace's link: the subnet of the peer they attack.
MANY_IPS = [f"10.{NET}.7.{n}" for n in range(100, 130)]
SEATS = 128  # the server's connections in all, which each row's attack can fill


def peer_link_addresses(ips, add):
    """Adds the addresses to the peer namespace's link, or removes them."""
    for ip in ips:
        in_ns(NS_PEER, "ip", "addr", "add" if add else "del", ip + "/24", "dev", "lan0", check=add)


def hold_slow_handshake(a):
    """TCP, then a TLS ClientHello at one byte a second."""
    s = a.tcp()
    try:
        hello = ssl.MemoryBIO()
        tls = attack_tls().wrap_bio(ssl.MemoryBIO(), hello)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        a.counted()
        for b in hello.read():
            s.sendall(bytes([b]))
            if select.select([s], [], [], 1)[0] and not s.recv(1):
                return  # the server ended it
            if a.stop_ev.is_set():
                return
    finally:
        s.close()


class LanManyNeighbours(unittest.TestCase):
    """One machine with many addresses on the subnet of a well-behaved peer, each holding as many connections
    as one address may: the peer, asking every 0.25 s on a fresh connection, is still answered, and the
    server's memory stays near what it holds at rest."""

    @classmethod
    def setUpClass(cls):
        peer_link_addresses(MANY_IPS, True)
        cls.inst = Instance("many")
        cls.inst.call("lan_start")

    @classmethod
    def tearDownClass(cls):
        peer_link_addresses(MANY_IPS, False)
        cls.inst.close()

    def asked(self, seconds, within, every=0.25):
        """GET info from PEER_IPS[1] every `every` s for `seconds`, each on a fresh connection and answered
        within `within` s: (answered, asked)."""
        answered = asked = 0
        start = time.monotonic()
        while (due := start + asked * every) < start + seconds:
            time.sleep(max(0.0, due - time.monotonic()))
            asked += 1
            answered += info_answered(PEER_IPS[1], within)
        return answered, asked

    def test_a_peer_of_the_same_subnet_is_answered_whatever_the_other_addresses_hold(self):
        cases = [  # what each connection does, from how many addresses, the least time it is given to fill its seats
            ("idle TCP", hold_idle_tcp, 30, 1),
            ("slow TLS heads", hold_slow_head, 30, 2),
            ("slow TLS handshakes", hold_slow_handshake, 30, 1),
            ("HTTP/2 with 100 stalled bodies", hold_h2_waiting_bodies, 10, 3),
        ]
        within = answer_time(3)
        for what, hold, addresses, warm_up in cases:
            with self.subTest(what):
                name = f"{addresses} addresses x 16 connections, {what}"
                idle = self.inst.memory_kib("VmRSS")
                self.inst.reset_peak_memory()
                attack = Attack(MANY_IPS[:addresses], 16, hold)
                try:
                    time.sleep(warm_up)
                    attack.settle(SEATS)
                    answered, asked = self.asked(5, within)
                    peak = self.inst.memory_kib("VmHWM")
                finally:
                    attack.stop()
                print(f"\n  {name}: {answered} of {asked} answered within {within} s; driver RSS at rest "
                      f"{idle >> 10} MiB, peak {peak >> 10} MiB; attack connections let in: {attack.opened}",
                      file=sys.stderr)
                self.assertGreaterEqual(answered, 0.95 * asked, name)
                assert_memory_below(self, peak - idle, 100_000_000 // 1024, name)


# A hundred and forty addresses of one machine on the same subnet, for attacks of one or two connections each.
CROWD_IPS = [f"10.{NET}.7.{n}" for n in range(100, 240)]
BODY_HEAD = (b"POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: 2000000\r\n\r\n")


def hold_body(a, trickle):
    """A register POST that declares 2,000,000 bytes and sends 900,000, then stalls (trickle None) or sends one
    byte every `trickle` s, until the server ends it. The first bytes go in pieces that double, each read by
    the server before the next comes: the body then takes exactly 1 MiB of the server's memory, and the 16 of
    an address exactly its bound, so that two addresses fill the bound in all."""
    s = attack_tls().wrap_socket(a.tcp())
    try:
        s.sendall(BODY_HEAD)
        sent = 0
        for piece in (16384, 16384, 32768, 65536, 131072, 262144):
            time.sleep(0.03)
            s.sendall(b" " * piece)
            sent += piece
        s.sendall(b" " * (900_000 - sent))
        a.counted()
        if trickle:
            until_ended(a, s, trickle, lambda s: s.sendall(b" "))
        else:
            until_ended(a, s)
    finally:
        s.close()


def hold_stalled_body(a):
    hold_body(a, None)


def hold_trickled_body(a):
    hold_body(a, 1.0)


def hold_announced_idle(a):
    """A register under a fingerprint of its own (the instance then knows the address as a peer's), then the
    connection kept open without another word."""
    s = attack_tls().wrap_socket(a.tcp())
    try:
        body = json.dumps({"alias": "crowd", "version": "2.0", "deviceModel": "Py", "deviceType": "desktop",
                           "fingerprint": hashlib.sha256(f"crowd {a.ip}".encode()).hexdigest(), "port": PORT,
                           "protocol": "https", "download": False}).encode()
        s.sendall(b"POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        a.counted()
        until_ended(a, s)
    finally:
        s.close()


class LanCrowd(unittest.TestCase):
    """Attacks that each hold a share too small to be cut back (two addresses of 16 bodies that never end, or
    140 addresses of one connection each, announced as peers or not): a peer the instance does not know and
    one it knows are both served, asking for info and sending 1 KiB files, and the server's memory stays near
    what it holds at rest. The two peers take part in the same attack."""

    @classmethod
    def setUpClass(cls):
        peer_link_addresses(CROWD_IPS, True)
        cls.inst = Instance("crowd")
        cls.inst.call("lan_start")
        cls.inst.call("rig_timing", {"offerHoldMs": 60000, "idleEndMs": 120000})
        cls.unknown, cls.known = Sender(PEER_IPS[1], "生人"), Sender(PEER_IPS[2], "熟人")

    @classmethod
    def tearDownClass(cls):
        peer_link_addresses(CROWD_IPS, False)
        cls.inst.close()

    def make_known(self):
        """The known peer registers (again: a peer unheard of for 30 s is forgotten)."""
        status, _ = self.known.post("/api/localsend/v2/register", json.dumps(
            {"alias": self.known.alias, "version": "2.0", "deviceModel": "Py", "deviceType": "desktop",
             "fingerprint": self.known.fingerprint, "port": PORT, "protocol": "https",
             "download": False}).encode(), headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertIn(self.known.fingerprint, [p["id"] for p in self.inst.call("lan_peers")])

    def send_1k(self, sender, n, within):
        """One 1 KiB file from `sender`, offered, accepted here, uploaded and its session ended, each step within
        `within` s: whether it arrived."""
        mark = self.inst.mark()
        session = None
        try:
            answer = sender.offer_async([("f", f"{sender.alias}-{n}.bin", 1024)])
            deadline = time.monotonic() + within
            while not (offered := self.inst.events_named("lan://incoming", since=mark)):
                if not answer.empty() or time.monotonic() > deadline:
                    return False  # refused, or it never came
                time.sleep(0.01)
            session = offered[0]["sessionId"]
            self.inst.call("lan_respond", {"sessionId": session, "accept": True})
            got = answer.get(timeout=within)
            if isinstance(got, Exception) or got[0] != 200:
                return False
            token = json.loads(got[1])["files"]["f"]
            c = sender.conn(timeout=within)
            try:
                status, _ = sender.post(Sender.upload_path(session, "f", token), os.urandom(1024), conn=c)
            finally:
                c.close()
            self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session}, within, mark)
            session = None if status == 200 else session
            return status == 200
        except (AssertionError, OSError, http.client.HTTPException, queue.Empty):
            return False
        finally:
            # A session left open would make the next offer busy.
            if session:
                self.inst.call("lan_cancel", {"sessionId": session})

    def peers_served(self, seconds, within):
        """For `seconds`: GET info from both peers every 0.25 s, each on a fresh connection, and a 1 KiB send
        from each in turn; {peer: [info answered, asked, sends arrived, tried]}."""
        out = {"unknown": [0, 0, 0, 0], "known": [0, 0, 0, 0]}
        peers = {"unknown": self.unknown, "known": self.known}
        end = time.monotonic() + seconds

        def ask(name):
            start = time.monotonic()
            while (due := start + out[name][1] * 0.25) < end:
                time.sleep(max(0.0, due - time.monotonic()))
                out[name][1] += 1
                out[name][0] += info_answered(peers[name].ip, within)

        askers = [threading.Thread(target=ask, args=(name,)) for name in peers]
        for t in askers:
            t.start()
        n = 0
        while time.monotonic() < end:
            for name, sender in peers.items():
                n += 1
                out[name][3] += 1
                out[name][2] += self.send_1k(sender, n, within)
        for t in askers:
            t.join()
        return out

    def test_peers_known_or_not_are_served_beside_many_small_holders(self):
        cases = [  # what each connection does, from how many addresses, how many each, time to fill its share
            ("stalled bodies", hold_stalled_body, 2, 16, 3),
            ("bodies trickling a byte a second", hold_trickled_body, 2, 16, 3),
            ("idle TCP", hold_idle_tcp, 140, 1, 2),
            ("slow TLS handshakes", hold_slow_handshake, 140, 1, 2),
            ("announced, then idle", hold_announced_idle, 140, 1, 3),
        ]
        within = answer_time(3)
        for what, hold, addresses, each, warm_up in cases:
            with self.subTest(what):
                name = f"{addresses} addresses x {each}, {what}"
                self.make_known()
                idle = self.inst.memory_kib("VmRSS")
                self.inst.reset_peak_memory()
                attack = Attack(CROWD_IPS[:addresses], each, hold)
                try:
                    time.sleep(warm_up)
                    attack.settle(min(addresses * each, SEATS))
                    served = self.peers_served(8, within)
                    peak = self.inst.memory_kib("VmHWM")
                finally:
                    attack.stop()
                print(f"\n  {name}: " + "; ".join(
                    f"{peer} peer info {a} of {b}, 1 KiB sends {c} of {d}" for peer, (a, b, c, d) in served.items())
                    + f"; driver RSS at rest {idle >> 10} MiB, peak {peak >> 10} MiB; attack connections let in: "
                    f"{attack.opened}", file=sys.stderr)
                for peer, (a, b, c, d) in served.items():
                    self.assertGreaterEqual(a, 0.95 * b, f"{name}: {peer} peer's info")
                    self.assertGreaterEqual(c, 0.95 * d, f"{name}: {peer} peer's sends")
                assert_memory_below(self, peak - idle, 100_000_000 // 1024, name)


# ---- receiving: a Python LocalSend v2 sender against the instance -------------------------------

import http.client  # noqa: E402
import re  # noqa: E402
import urllib.parse  # noqa: E402

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def no_verify():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def info_answered(ip, timeout=3):
    """GET info from ip on a connection of its own, `timeout` s at most: whether the server answered 200."""
    try:
        c = http.client.HTTPSConnection(INST_IP, PORT, context=no_verify(), timeout=timeout, source_address=(ip, 0))
        c.request("GET", "/api/localsend/v2/info")
        res = c.getresponse()
        res.read()
        c.close()
        return res.status == 200
    except (OSError, http.client.HTTPException):
        return False


class Sender:
    """A LocalSend v2 sender on one address of the peer namespace."""

    def __init__(self, ip=PEER_IPS[0], alias="寄件人"):
        self.ip = ip
        self.alias = alias
        self.fingerprint = hashlib.sha256(ip.encode()).hexdigest()

    def conn(self, timeout=120):
        return http.client.HTTPSConnection(INST_IP, PORT, context=no_verify(), timeout=timeout,
                                           source_address=(self.ip, 0))

    def offer_body(self, files):
        """files: [(id, name, size)]"""
        return json.dumps({
            "info": {"alias": self.alias, "version": "2.0", "deviceModel": "Py", "deviceType": "desktop",
                     "fingerprint": self.fingerprint, "port": 0, "protocol": "http", "download": False},
            "files": {fid: {"id": fid, "fileName": name, "size": size, "fileType": "application/octet-stream"}
                      for fid, name, size in files}}, ensure_ascii=False).encode()

    def post(self, path, body=b"", conn=None, headers=None):
        c = conn or self.conn()
        try:
            c.request("POST", path, body=body, headers=headers or {})
            res = c.getresponse()
            return res.status, res.read()
        finally:
            if conn is None:
                c.close()

    def offer_async(self, files, body=None):
        """Posts the offer on a thread; a queue gets (status, body)."""
        out = queue.Queue()
        payload = body if body is not None else self.offer_body(files)

        def run():
            try:
                out.put(self.post("/api/localsend/v2/prepare-upload", payload,
                                  headers={"Content-Type": "application/json"}))
            except Exception as e:  # noqa: BLE001
                out.put(e)

        threading.Thread(target=run, daemon=True).start()
        return out

    @staticmethod
    def upload_path(session, file_id, token, order=("sessionId", "fileId", "token")):
        values = {"sessionId": session, "fileId": file_id, "token": token}
        return "/api/localsend/v2/upload?" + urllib.parse.urlencode([(k, values[k]) for k in order])

    def raw(self):
        """A TLS socket to the instance, for bodies sent piece by piece."""
        s = socket.create_connection((INST_IP, PORT), timeout=60, source_address=(self.ip, 0))
        return no_verify().wrap_socket(s)


def read_status(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(4096)
        if not got:
            return None
        data += got
    return int(data.split(b" ", 2)[1])


class LanReceive(unittest.TestCase):
    """Offers and uploads from a Python sender into the instance's inbox."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("recv")
        cls.inst.call("lan_start")
        cls.inbox = os.path.join(cls.inst.data, "lan-inbox")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def setUp(self):
        self.inst.call("rig_timing", {"offerHoldMs": 60000, "idleEndMs": 120000})
        self.sender = Sender()
        self.opened = []

    def tearDown(self):
        # A test that failed half-way leaves no session open for the next.
        for session in self.opened:
            self.inst.call("lan_cancel", {"sessionId": session})

    def history(self):
        return self.inst.call("lan_history")

    def inbox_names(self):
        return sorted(os.listdir(self.inbox)) if os.path.isdir(self.inbox) else []

    def names_in_ns(self, in_ns):
        """The inbox's names as the instance sees them."""
        return sorted(subprocess.run(in_ns + ["ls", "-A", self.inbox], check=True, capture_output=True,
                                     text=True).stdout.split())

    def accepted(self, files, sender=None):
        """Offers the files, accepts them; (session id, tokens, incoming event)."""
        sender = sender or self.sender
        mark = self.inst.mark()
        answer = sender.offer_async(files)
        ev = self.inst.wait_event("lan://incoming", since=mark)
        self.assertIsNone(self.inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True}))
        status, body = answer.get(timeout=30)
        self.assertEqual(status, 200)
        res = json.loads(body)
        self.assertEqual(res["sessionId"], ev["sessionId"])
        self.opened.append(res["sessionId"])
        return res["sessionId"], res["files"], ev

    def end_session(self, session):
        self.sender.post("/api/localsend/v2/cancel?sessionId=" + session)

    def test_offer_refusals_hidden_busy_and_time_out(self):
        self.inst.call("lan_set_visible", {"visible": False})
        try:
            mark = self.inst.mark()
            self.assertEqual(self.sender.post("/api/localsend/v2/prepare-upload",
                                              self.sender.offer_body([("a", "a.txt", 1)])), (403, b""))
        finally:
            self.inst.call("lan_set_visible", {"visible": True})
        self.assertEqual(self.inst.events_named("lan://incoming", since=mark), [])

        self.inst.call("rig_timing", {"offerHoldMs": 1500})
        before = len(self.history())
        mark = self.inst.mark()
        first = self.sender.offer_async([("a", "a.txt", 1)])
        ev = self.inst.wait_event("lan://incoming", since=mark)
        self.assertEqual(list(ev.keys()), ["sessionId", "peer", "files", "expiresAt"])
        self.assertRegex(ev["sessionId"], UUID4)
        self.assertEqual((ev["peer"]["alias"], ev["peer"]["ip"], ev["peer"]["port"], ev["peer"]["protocol"]),
                         ("寄件人", PEER_IPS[0], PORT, "https"))
        self.assertEqual(ev["files"], [{"id": "a", "fileName": "a.txt", "size": 1,
                                        "fileType": "application/octet-stream"}])
        self.assertGreater(ev["expiresAt"], 60000)
        # A second offer while the first waits: 409, from any sender.
        self.assertEqual(Sender(PEER_IPS[1]).post("/api/localsend/v2/prepare-upload",
                                                  self.sender.offer_body([("b", "b.txt", 1)])), (409, b""))
        self.assertEqual(first.get(timeout=30), (403, b""))
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": ev["sessionId"]}, since=mark)
        self.assertEqual(len(self.history()), before, "no record for an unanswered offer")
        # The next offer is shown again, and a decline is 403.
        mark = self.inst.mark()
        again = self.sender.offer_async([("a", "a.txt", 1)])
        ev = self.inst.wait_event("lan://incoming", since=mark)
        self.inst.call("lan_respond", {"sessionId": "not-this-one", "accept": True})
        self.inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": False})
        self.inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True})
        self.assertEqual(again.get(timeout=30), (403, b""))
        self.assertEqual(len(self.history()), before)

    def test_bad_offers_get_400_or_413_and_change_nothing(self):
        cases = [  # body, status
            (b"{}", 400),
            (b'{"info":{"alias":"x","version":"2.0","fingerprint":"f"},"files":{}} x', 400),
            (b"[1,2]", 400),
            (b'{"info":{"alias":"x","version":"2.0","fingerprint":"f"},"files":{"a":{"id":"a"}}}', 400),
        ]
        mark = self.inst.mark()
        for body, status in cases:
            got, _ = self.sender.post("/api/localsend/v2/prepare-upload", body,
                                      headers={"Content-Type": "application/json"})
            self.assertEqual(got, status, body[:40])
        # 2 MiB + 1 is refused on its declared length, before the body.
        sock = self.sender.raw()
        sock.sendall(b"POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: %d\r\n\r\n" % (2 * 1024 * 1024 + 1))
        self.assertEqual(read_status(sock), 413)
        sock.close()
        self.assertEqual(self.inst.events_named("lan://incoming", since=mark), [])
        # Nothing is open: a good offer is shown.
        session, tokens, _ = self.accepted([("a", "a.txt", 1)])
        self.end_session(session)

    def test_accepted_offer_receives_50_mb_byte_identical_with_progress(self):
        data = os.urandom(50 * 1024 * 1024)
        small = b"second file"
        session, tokens, ev = self.accepted([("big", "大文件.bin", len(data)), ("s", "s.txt", len(small))])
        self.assertEqual(sorted(tokens), ["big", "s"])
        for t in tokens.values():
            self.assertRegex(t, UUID4)
        records = {r["fileName"]: r for r in self.history()[:2]}
        self.assertEqual(sorted(records), ["s.txt", "大文件.bin"])
        for r in records.values():
            self.assertEqual((r["direction"], r["status"], r["peerAlias"], r["peerId"]),
                             ("in", "receiving", "寄件人", self.sender.fingerprint))
            self.assertRegex(r["id"], UUID4)
            self.assertNotIn("path", r)
        mark = self.inst.mark()
        conn = self.sender.conn()
        try:
            # Keys in another order, both files on one kept-alive connection, the second chunked.
            status, _ = self.sender.post(Sender.upload_path(session, "big", tokens["big"],
                                                            ("token", "fileId", "sessionId")), data, conn=conn)
            self.assertEqual(status, 200)
            conn.request("POST", Sender.upload_path(session, "s", tokens["s"]), body=iter([small[:4], small[4:]]),
                         encode_chunked=True)
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, b""))
        finally:
            conn.close()
        with open(os.path.join(self.inbox, "大文件.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())
        with open(os.path.join(self.inbox, "s.txt"), "rb") as f:
            self.assertEqual(f.read(), small)
        big = [p for p in self.inst.events_named("lan://progress", since=mark) if p["fileId"] == "big"]
        self.assertEqual(big[0], {"sessionId": session, "fileId": "big", "received": 0, "total": len(data),
                                  "direction": "in"})
        self.assertEqual(big[-1]["received"], len(data))
        self.assertEqual([p["received"] for p in big], sorted(p["received"] for p in big))
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session}, since=mark)
        # The clear comes after the history that shows both files done.
        names = [(e, p) for e, p in self.inst.events[mark:] if e in ("lan://history", "lan://incoming-clear")]
        self.assertEqual(names[-1][0], "lan://incoming-clear")
        done = {r["fileName"]: r for r in names[-2][1]["items"] if r["id"] in
                {x["id"] for x in records.values()}}
        self.assertEqual({n: (r["status"], r["path"]) for n, r in done.items()},
                         {"大文件.bin": ("done", os.path.join(self.inbox, "大文件.bin")),
                          "s.txt": ("done", os.path.join(self.inbox, "s.txt"))})
        self.assertNotIn(".part", " ".join(self.inbox_names()))
        # The file goes onto the shelf folder as a copy.
        copied = self.inst.call("lan_add_to_shelf", {"transferId": records["s.txt"]["id"]})
        self.assertEqual(list(copied.keys()), ["path", "size", "name"])
        self.assertEqual(os.path.dirname(copied["path"]), os.path.join(self.inst.data, "shelf"))
        self.assertEqual(copied["size"], len(small))
        with open(copied["path"], "rb") as f:
            self.assertEqual(f.read(), small)

    def test_uploads_refused_touch_nothing(self):
        mark = self.inst.mark()
        pending = self.sender.offer_async([("a", "a.txt", 3), ("b", "b.txt", 3)])
        ev = self.inst.wait_event("lan://incoming", since=mark)
        # Not accepted yet.
        self.assertEqual(self.sender.post(Sender.upload_path(ev["sessionId"], "a", "x"), b"abc")[0], 403)
        self.inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True})
        status, body = pending.get(timeout=30)
        tokens = json.loads(body)["files"]
        session = ev["sessionId"]
        names = self.inbox_names()
        history = self.history()
        mark = self.inst.mark()
        cases = [  # sender, session, file, token
            (self.sender, session, "a", tokens["b"]),  # another file's token
            (self.sender, session, "a", "wrong"),
            (self.sender, "other", "a", tokens["a"]),
            (self.sender, session, "c", tokens["a"]),
            (Sender(PEER_IPS[1]), session, "a", tokens["a"]),  # another address
        ]
        for sender, sid, fid, token in cases:
            self.assertEqual(sender.post(Sender.upload_path(sid, fid, token), b"abc"), (403, b""), (sid, fid))
        self.assertEqual(sender.post("/api/localsend/v2/upload?sessionId=" + session, b"abc")[0], 400)
        self.assertEqual(self.inbox_names(), names)
        self.assertEqual(self.history(), history)
        self.assertEqual(self.inst.events_named("lan://progress", since=mark), [])
        self.end_session(session)

    def test_cancel_mid_body_removes_the_part_and_cancels_the_records(self):
        session, tokens, _ = self.accepted([("a", "cancel-me.bin", 1 << 20), ("b", "b.bin", 10)])
        ids = [r["id"] for r in self.history()[:2]]
        mark = self.inst.mark()
        sock = self.sender.raw()
        head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                % (Sender.upload_path(session, "a", tokens["a"]), 1 << 20)).encode()
        sock.sendall(head + b"x" * 4096)
        self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
        self.assertIn(".cancel-me.bin.part", self.inbox_names())
        self.assertEqual(self.sender.post("/api/localsend/v2/cancel?sessionId=" + session), (200, b""))
        sock.sendall(b"y" * 4096)
        self.assertEqual(read_status(sock), 403)
        sock.close()
        # The end names what did not arrive, and why.
        cancelled = [{"fileName": n, "error": "对方取消了发送"} for n in ("cancel-me.bin", "b.bin")]
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": cancelled},
                             since=mark)
        self.assertNotIn(".cancel-me.bin.part", self.inbox_names())
        self.assertNotIn("cancel-me.bin", self.inbox_names())
        by_id = {r["id"]: r for r in self.history()}
        for i in ids:
            self.assertEqual((by_id[i]["status"], by_id[i]["error"]), ("cancelled", "对方取消了发送"))
            self.assertIn("finishedAt", by_id[i])

    def test_a_body_longer_than_offered_is_cut_off(self):
        session, tokens, _ = self.accepted([("a", "short.bin", 10), ("b", "other.bin", 1)])
        rid = next(r["id"] for r in self.history() if r["fileName"] == "short.bin")
        # Small enough to arrive whole: the answer is not lost to a reset of unread bytes.
        status, _ = self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"z" * 64)
        self.assertEqual(status, 500)
        self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith("short.bin")])
        record = next(r for r in self.history() if r["id"] == rid)
        self.assertEqual(record["status"], "failed")
        self.end_session(session)

    def upload_head(self, session, fid, token, length):
        return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                % (Sender.upload_path(session, fid, token), length)).encode()

    def test_a_body_that_ends_short_fails_its_file_at_once(self):
        def shorter_length(sock, head_of):
            sock.sendall(head_of(500) + b"s" * 500)

        def closed_early(sock, head_of):
            sock.sendall(head_of(1000) + b"c" * 500)
            sock.shutdown(socket.SHUT_WR)  # no TLS close, as a process that ends does

        def reset(sock, head_of):
            sock.sendall(head_of(1000) + b"r" * 500)
            # A reset drops what the sender's kernel has not sent yet: let the head arrive first.
            self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()  # an RST now, as from a sender whose machine dropped the link

        cases = [  # how the body ends, answer, record's error
            (shorter_length, 500, "收到的数据比对方声明的少"),
            (closed_early, None, "连接中断，文件没有收全"),
            (reset, None, "连接中断，文件没有收全"),
        ]
        for end_body, answer, error in cases:
            with self.subTest(end_body.__name__):
                name = "short-%s.bin" % end_body.__name__
                session, tokens, _ = self.accepted([("a", name, 1000)])
                rid = self.history()[0]["id"]
                mark = self.inst.mark()
                sock = self.sender.raw()
                end_body(sock, lambda n: self.upload_head(session, "a", tokens["a"], n))
                if sock.fileno() != -1:
                    self.assertEqual(read_status(sock), answer)
                    sock.close()
                # Failed at once (the idle end is two minutes here), and the session with it.
                failed = [{"fileName": name, "error": error}]
                self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": failed},
                                     timeout=20, since=mark)
                record = next(r for r in self.history() if r["id"] == rid)
                self.assertEqual((record["status"], record["error"]), ("failed", error))
                self.assertNotIn("path", record)
                self.assertIn("finishedAt", record)
                self.assertEqual([n for n in self.inbox_names() if n.lstrip(".").startswith(name)], [])
                self.assertEqual(self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"x" * 1000)[0],
                                 403)
        # A new offer is shown and taken right after.
        session, tokens, _ = self.accepted([("a", "after-short.txt", 3)])
        self.assertEqual(self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"abc")[0], 200)

    def test_a_stop_mid_upload_fails_the_file_and_removes_its_part(self):
        session, tokens, _ = self.accepted([("a", "stopped.bin", 1 << 20)])
        rid = self.history()[0]["id"]
        mark = self.inst.mark()
        sock = self.sender.raw()
        try:
            sock.sendall(self.upload_head(session, "a", tokens["a"], 1 << 20) + b"s" * 4096)
            self.inst.wait_event("lan://progress", lambda p: p["fileId"] == "a", since=mark)
            self.assertIn(".stopped.bin.part", self.inbox_names())
            self.inst.call("lan_stop")
            self.assertIsNone(read_status(sock))  # dropped, no answer
            # The stopped runtime's upload still ends: its record fails, its part goes.
            self.inst.wait_event("lan://history", lambda p: any(
                r["id"] == rid and r["status"] == "failed" for r in p["items"]), timeout=20, since=mark)
            self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith("stopped.bin")])
        finally:
            sock.close()
            self.inst.call("lan_start")
        record = next(r for r in self.history() if r["id"] == rid)  # as stored
        self.assertEqual((record["status"], record["error"]), ("failed", "连接中断，文件没有收全"))
        self.assertIn("finishedAt", record)

    def test_a_failed_file_leaves_the_session_open_for_the_others(self):
        session, tokens, _ = self.accepted([("a", "first-short.bin", 10), ("b", "second-whole.bin", 3)])
        ids = {r["fileName"]: r["id"] for r in self.history()[:2]}
        mark = self.inst.mark()
        self.assertEqual(self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"1234")[0], 500)
        self.assertEqual(self.inst.events_named("lan://incoming-clear", since=mark), [])
        self.assertEqual(self.sender.post(Sender.upload_path(session, "b", tokens["b"]), b"xyz")[0], 200)
        failed = [{"fileName": "first-short.bin", "error": "收到的数据比对方声明的少"}]
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": failed},
                             since=mark)
        by_id = {r["id"]: r for r in self.history()}
        self.assertEqual(by_id[ids["first-short.bin"]]["status"], "failed")
        self.assertEqual(by_id[ids["second-whole.bin"]]["status"], "done")
        self.assertFalse([n for n in self.inbox_names() if n.lstrip(".").startswith("first-short")])

    def test_a_disk_that_fills_mid_upload_fails_the_file_and_removes_its_part(self):
        # The inbox on a 1 MiB file system (in the instance's mount namespace):
        # the part file's writes fail past it.
        os.makedirs(self.inbox, exist_ok=True)
        in_ns = ["nsenter", "--target", str(self.inst.proc.pid), "--mount"]
        subprocess.run(in_ns + ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.inbox], check=True)
        try:
            # The failure comes while most of the body is still on its way: the answer, 500 as for
            # every failure after admission, reaches a sender that reads it only after writing the rest.
            session, tokens, _ = self.accepted([("a", "too-big.bin", 16 << 20), ("b", "fits.txt", 3)])
            ids = {r["fileName"]: r["id"] for r in self.history()[:2]}
            status, _ = self.sender.post(Sender.upload_path(session, "a", tokens["a"]), os.urandom(16 << 20))
            self.assertEqual(status, 500)
            by_id = {r["id"]: r for r in self.history()}
            self.assertEqual((by_id[ids["too-big.bin"]]["status"], by_id[ids["too-big.bin"]]["error"]),
                             ("failed", "写入失败: No space left on device"))
            self.assertEqual(self.names_in_ns(in_ns), [])
            # The space is back for the session's next file.
            self.assertEqual(self.sender.post(Sender.upload_path(session, "b", tokens["b"]), b"xyz")[0], 200)
            self.assertEqual(self.names_in_ns(in_ns), ["fits.txt"])
        finally:
            subprocess.run(in_ns + ["umount", "-l", self.inbox], check=True)

    def test_concurrent_uploads_of_one_name_are_both_kept(self):
        for n in [n for n in self.inbox_names() if n.lstrip(".").startswith("same")]:
            os.remove(os.path.join(self.inbox, n))
        session, tokens, _ = self.accepted([("1", "same.txt", 8), ("2", "same.txt", 8), ("3", "same.txt", 8)])
        socks = []
        for fid in ("1", "2"):
            s = self.sender.raw()
            s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"
                       % Sender.upload_path(session, fid, tokens[fid])).encode() + fid.encode() * 4)
            socks.append(s)
        end = time.monotonic() + 20
        while len([n for n in self.inbox_names() if n.endswith(".part")]) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        for s, fid in zip(socks, ("1", "2")):
            s.sendall(fid.encode() * 4)
        self.assertEqual([read_status(s) for s in socks], [200, 200])
        for s in socks:
            s.close()
        self.assertEqual(self.sender.post(Sender.upload_path(session, "3", tokens["3"]), b"33333333")[0], 200)
        contents = {}
        for n in ("same.txt", "same (2).txt", "same (3).txt"):
            with open(os.path.join(self.inbox, n), "rb") as f:
                contents[n] = f.read()
        self.assertEqual(sorted(contents.values()), [b"1" * 8, b"2" * 8, b"3" * 8])
        self.assertEqual(contents["same (3).txt"], b"3" * 8)

    def test_names_are_cleaned_and_long_chinese_names_fit(self):
        long_cn = "长" * 100 + ".txt"
        cases = [  # offered, stored
            (long_cn, "长" * 76 + ".txt"),
            ("../../etc/passwd", "passwd"),
            ("a\\b\\c:d*?.txt", "c_d__.txt"),
            ("..", "file"),
            ("x" * 300 + ".jpg", "x" * 176 + ".jpg"),
            ("bell\x07 name.txt", "bell_ name.txt"),
        ]
        files = [(str(i), name, 1) for i, (name, _) in enumerate(cases)]
        session, tokens, _ = self.accepted(files)
        for i, (name, stored) in enumerate(cases):
            self.assertFalse(os.path.exists(os.path.join(self.inbox, stored)), stored)
            self.assertEqual(self.sender.post(Sender.upload_path(session, str(i), tokens[str(i)]), b"k")[0], 200)
            self.assertTrue(os.path.exists(os.path.join(self.inbox, stored)), name)
            os.remove(os.path.join(self.inbox, stored))

    def test_a_dropped_waiting_offer_is_a_refusal(self):
        mark = self.inst.mark()
        sock = self.sender.raw()
        body = self.sender.offer_body([("a", "a.txt", 1)])
        sock.sendall(b"POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                     b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        ev = self.inst.wait_event("lan://incoming", since=mark)
        sock.close()
        # The hold is 60 s here: the clear comes from the drop.
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": ev["sessionId"]}, timeout=20,
                             since=mark)
        session, _, _ = self.accepted([("a", "a.txt", 1)])
        self.end_session(session)

    def test_an_idle_accepted_session_ends(self):
        self.inst.call("rig_timing", {"idleEndMs": 1500})
        before = len(self.history())
        session, tokens, _ = self.accepted([("a", "idle.txt", 5)])
        mark = self.inst.mark()
        # Nobody cancelled: the file did not come.
        failed = [{"fileName": "idle.txt", "error": "对方没有发来"}]
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": failed},
                             timeout=20, since=mark)
        history = self.history()
        self.assertEqual(len(history), before + 1)
        self.assertEqual((history[0]["status"], history[0]["error"]), ("failed", "对方没有发来"))
        self.assertEqual(self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"12345")[0], 403)
        self.inst.call("rig_timing", {"idleEndMs": 120000})
        session, _, _ = self.accepted([("a", "a.txt", 1)])
        self.end_session(session)

    def test_lan_cancel_declines_a_waiting_offer_and_ends_other_ids(self):
        before = len(self.history())
        mark = self.inst.mark()
        waiting = self.sender.offer_async([("a", "a.txt", 1)])
        ev = self.inst.wait_event("lan://incoming", since=mark)
        self.assertIsNone(self.inst.call("lan_cancel", {"sessionId": ev["sessionId"]}))
        self.assertEqual(waiting.get(timeout=30), (403, b""))
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": ev["sessionId"]}, since=mark)
        self.assertEqual(len(self.history()), before)
        # An id that matches nothing still clears and emits the history; the cancel route answers 200.
        mark = self.inst.mark()
        self.assertIsNone(self.inst.call("lan_cancel", {"sessionId": "nothing"}))
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": "nothing"}, since=mark)
        self.assertTrue(self.inst.events_named("lan://history", since=mark))
        self.assertEqual(self.sender.post("/api/localsend/v2/cancel?sessionId=x"), (200, b""))
        self.assertEqual(self.sender.post("/api/localsend/v2/cancel")[0], 400)

    def test_an_offers_files_keep_the_order_they_were_sent_in(self):
        # Keys that sort otherwise as text: f0, f1, f10, …
        files = [("f%d" % i, "第%02d.txt" % (i + 1), 1) for i in range(20)]
        names = [name for _, name, _ in files]
        session, tokens, ev = self.accepted(files)
        self.assertEqual([f["fileName"] for f in ev["files"]], names)
        self.assertEqual(list(tokens), [fid for fid, _, _ in files])
        self.assertEqual([r["fileName"] for r in self.history()[:20]], names, "newest first, the offer in order")
        self.end_session(session)

    def test_shelf_refuses_records_without_a_file(self):
        session, _, _ = self.accepted([("a", "not-yet.txt", 5)])
        rid = self.history()[0]["id"]
        for transfer_id in (rid, "no-such-record"):
            with self.assertRaises(CommandFailed) as failed:
                self.inst.call("lan_add_to_shelf", {"transferId": transfer_id})
            self.assertEqual(str(failed.exception), "没有可放入的文件")
        self.end_session(session)


class LanAfterACrash(unittest.TestCase):
    """An instance killed mid-receive; the next start of the same data directory."""

    def test_a_killed_receive_leaves_no_part_file_and_no_record_receiving(self):
        inst = Instance("crash")
        inbox = os.path.join(inst.data, "lan-inbox")
        outside = os.path.join(WORK, "not-the-apps.txt")
        with open(outside, "w") as f:
            f.write("stays")
        killed = False
        try:
            inst.call("lan_start")
            sender = Sender(PEER_IPS[1])
            mark = inst.mark()
            answer = sender.offer_async([("a", "a.bin", 1 << 20), ("b", "b.bin", 1 << 20), ("c", "c.txt", 3)])
            ev = inst.wait_event("lan://incoming", since=mark)
            inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True})
            status, body = answer.get(timeout=30)
            self.assertEqual(status, 200)
            tokens = json.loads(body)["files"]
            socks = []
            for fid in ("a", "b"):
                sock = sender.raw()
                sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                              % (Sender.upload_path(ev["sessionId"], fid, tokens[fid]), 1 << 20)).encode()
                             + b"x" * 4096)
                socks.append(sock)
            end = time.monotonic() + 20
            while len([n for n in os.listdir(inbox) if n.endswith(".part")]) < 2 and time.monotonic() < end:
                time.sleep(0.05)
            # Beside the two part files: a received file of such a name, a link named like a part, and
            # a part file no record names (the user's own).
            with open(os.path.join(inbox, "movie.part"), "w") as f:
                f.write("received")
            with open(os.path.join(inbox, ".mine.part"), "w") as f:
                f.write("the user's")
            os.symlink(outside, os.path.join(inbox, ".evil.part"))
            self.assertEqual(sorted(os.listdir(inbox)),
                             [".a.bin.part", ".b.bin.part", ".evil.part", ".mine.part", "movie.part"])
            os.kill(inst.driver_pid(), signal.SIGKILL)
            killed = True
            inst.proc.wait(timeout=20)
            for sock in socks:
                sock.close()
        finally:
            if not killed:
                inst.close()

        again = Instance("crash", data=inst.data)
        try:
            mark = again.mark()
            again.call("lan_start")
            self.assertEqual(sorted(os.listdir(inbox)), [".evil.part", ".mine.part", "movie.part"])
            with open(outside) as f:
                self.assertEqual(f.read(), "stays")
            shown = again.wait_event("lan://history", since=mark)["items"]
            for records in (again.call("lan_history"), shown, load_json(os.path.join(inst.data, "lan-transfers.json"))["items"]):
                self.assertEqual(sorted((r["fileName"], r["status"], r["error"]) for r in records),
                                 [(n, "failed", "传输中断：接收时应用退出了") for n in ("a.bin", "b.bin", "c.txt")])
                self.assertTrue(all("finishedAt" in r for r in records))
        finally:
            again.close()


class LanSecondApp(unittest.TestCase):
    """A second app of the same data directory (serve beside the window) starts its LAN service
    while the first receives: the first's part file and records are its own to settle."""

    def test_a_second_start_leaves_a_receive_under_way_alone(self):
        first = Instance("second-a")
        second = None
        inbox = os.path.join(first.data, "lan-inbox")
        try:
            first.call("lan_start")
            sender = Sender(PEER_IPS[3])
            session, tokens = offer_accepted(first, sender, [("a", "进行中.bin", 2 << 20)])
            mark = first.mark()
            data = os.urandom(2 << 20)
            sock = sender.raw()
            sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                          % (Sender.upload_path(session, "a", tokens["a"]), len(data))).encode() + data[:1 << 20])
            first.wait_event("lan://progress", lambda p: p["received"] > 0, since=mark)
            self.assertEqual(os.listdir(inbox), [".进行中.bin.part"])
            # Its own namespace's port: the second app's service starts there.
            second = Instance("second-b", data=first.data, ns=NS_PEER)
            second.call("lan_start")
            self.assertEqual(os.listdir(inbox), [".进行中.bin.part"])
            on_disk = load_json(os.path.join(first.data, "lan-transfers.json"))["items"]
            self.assertEqual([(r["fileName"], r["status"]) for r in on_disk], [("进行中.bin", "receiving")])
            second.close()
            second = None
            sock.sendall(data[1 << 20:])
            self.assertEqual(read_status(sock), 200)
            sock.close()
            with open(os.path.join(inbox, "进行中.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual([(r["fileName"], r["status"]) for r in first.call("lan_history")], [("进行中.bin", "done")])
        finally:
            close_all(*[i for i in (first, second) if i])


def load_text(path):
    with open(path) as f:
        return f.read()


def load_json(path):
    with open(path) as f:
        return json.load(f)


# ---- sending: the instance against a scripted Python receiver ---------------------------------------


def read_chunked(rfile, sink, stop=None):
    """Reads a chunked body into sink(bytes); False when the connection broke first."""
    while True:
        line = rfile.readline()
        if not line:
            return False
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return True
        if not read_exactly(rfile, size, sink, stop):
            return False
        rfile.readline()


def read_exactly(rfile, left, sink, stop=None):
    """Reads `left` bytes into sink(bytes), calling stop() after each piece; False when the
    connection broke first."""
    while left:
        piece = rfile.read(min(left, 1 << 20))
        if not piece:
            return False
        sink(piece)
        left -= len(piece)
        if stop:
            stop()
    return True


class Receiver(FakePeer):
    """A LocalSend v2 receiver whose answers a test scripts.

    prepare: a list of answers to give to offers in turn, each (status, body) or a callable
    taking the offer and returning one; the default accepts every file.
    upload_status: the answer to every upload. hold_upload: file ids whose upload waits
    (after its first bytes) until a cancel arrives.
    """

    def __init__(self, ip, alias="收件端"):
        self.prepare = []
        self.upload_status = 200
        self.hold_upload = set()
        self.stall_upload = set()  # file ids whose upload stops reading for good after its first bytes
        self.unstall = threading.Event()
        self.answer_early = None  # a status every upload gets before its body is read, which then is not
        self.offers = []      # (path with query, headers, parsed body, raw body)
        self.uploads = []     # (query dict, sha256, length, complete)
        self.cancels = []     # query dicts
        self.cancelled = threading.Event()
        self.release_offer = threading.Event()
        self.offer_arrived = threading.Event()
        self.lock = threading.Lock()
        super().__init__(ip, alias=alias)

    @staticmethod
    def accept_all(offer, session="rx-session", token=lambda fid: "tok-" + fid):
        return 200, json.dumps({"sessionId": session, "files": {fid: token(fid) for fid in offer["files"]}}).encode()

    def handle_post(self, h):
        path, _, query = h.path.partition("?")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path == "/api/localsend/v2/prepare-upload":
            raw = h.rfile.read(int(h.headers.get("Content-Length", "0")))
            offer = json.loads(raw)
            with self.lock:
                self.offers.append((h.path, dict(h.headers), offer, raw))
                answer = self.prepare.pop(0) if self.prepare else Receiver.accept_all
            self.offer_arrived.set()
            if answer == "hold":
                self.release_offer.wait(30)
                answer = (403, b"")
            if answer == "drop":  # no answer at all
                h.close_connection = True
                return True
            if callable(answer):
                answer = answer(offer)
            status, body = answer
            h.answer(status, body)
            return True
        if path == "/api/localsend/v2/upload":
            if self.answer_early is not None:
                h.answer(self.answer_early)
                self.unstall.wait(60)  # holds the connection, reading nothing
                h.close_connection = True
                return True
            digest, count = hashlib.sha256(), [0]

            def sink(b):
                digest.update(b)
                count[0] += len(b)

            def stop():
                if q.get("fileId") in self.hold_upload and count[0] > 0:
                    self.cancelled.wait(30)
                if q.get("fileId") in self.stall_upload and count[0] > 0:
                    self.unstall.wait(60)

            complete = read_chunked(h.rfile, sink, stop) if h.headers.get("Transfer-Encoding") == "chunked" \
                else read_exactly(h.rfile, int(h.headers.get("Content-Length", "0")), sink, stop)
            with self.lock:
                self.uploads.append((q, digest.hexdigest(), count[0], complete, dict(h.headers)))
            if complete:
                h.answer(self.upload_status)
            else:
                h.close_connection = True
            return True
        if path == "/api/localsend/v2/cancel":
            with self.lock:
                self.cancels.append(q)
            self.cancelled.set()
            h.answer(200)
            return True
        return False


def sha_of(path):
    d = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            d.update(piece)
    return d.hexdigest()


class SendFixture:
    """An instance that sends to a scripted Python receiver: one of each for the class."""

    name = "send"
    path = None  # the instance's PATH

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance(cls.name, path=cls.path)
        cls.inst.call("lan_start")
        cls.rx = Receiver(PEER_IPS[2])
        mark = cls.inst.mark()
        cls.rx.announce(cls.rx.record(announce=False))
        cls.inst.wait_event("lan://peers", lambda p: any(x["id"] == cls.rx.fingerprint for x in p["peers"]),
                            since=mark)
        cls.files = os.path.join(WORK, "send-files")
        os.makedirs(cls.files, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.rx.close()
        cls.inst.close()

    def setUp(self):
        rx = self.rx
        with rx.lock:
            rx.prepare, rx.offers, rx.uploads, rx.cancels = [], [], [], []
            rx.upload_status, rx.hold_upload, rx.stall_upload, rx.answer_early = 200, set(), set(), None
        rx.unstall.set()  # a stalled upload of an earlier test lets go
        rx.unstall = threading.Event()
        rx.cancelled.clear()
        rx.release_offer.clear()
        rx.offer_arrived.clear()
        # The receiver stays in the table: announce again (peers expire after 30 s unheard).
        rx.announce(rx.record(announce=False))

    def make(self, name, data=b"", size=None):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            if size is not None:
                f.truncate(size)  # sparse
            else:
                f.write(data)
        return path

    def send(self, files, pin=None):
        args = {"peerId": self.rx.fingerprint, "files": files}
        if pin is not None:
            args["pin"] = pin
        return self.inst.send("lan_send", args)

    def outcome(self, n):
        try:
            return ("ok", self.inst.result(n, "lan_send", timeout=120))
        except CommandFailed as e:
            return ("failed", str(e))

    def outgoing(self, since):
        return self.inst.events_named("lan://outgoing", since=since)


class LanSend(SendFixture, unittest.TestCase):
    """The instance sends to a scripted Python receiver."""

    def test_offer_uploads_and_records(self):
        a = self.make("a.bin", os.urandom(300_000))
        tok = {"n": 0}

        def token(fid):
            tok["n"] += 1
            return "t&k=%d /é" % tok["n"]  # other receivers may issue any token

        self.rx.prepare = [lambda offer: Receiver.accept_all(offer, session="s&1", token=token)]
        mark = self.inst.mark()
        n = self.send([{"path": a, "name": ""}, {"text": "你好，邻座", "name": "memo"},
                       {"path": a, "name": "pic.PNG", "mime": "image/x-test"}])
        self.assertEqual(self.outcome(n), ("ok", None))
        path, headers, offer, raw = self.rx.offers[0]
        self.assertEqual(path, "/api/localsend/v2/prepare-upload")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(raw, json.dumps(offer, separators=(",", ":"), ensure_ascii=False).encode())
        self.assertEqual(list(offer.keys()), ["info", "files"])
        self.assertNotIn("announce", offer["info"])
        files = list(offer["files"].values())
        self.assertEqual([f["fileName"] for f in files], ["a.bin", "memo", "pic.PNG"], "in the order asked")
        self.assertEqual([(f["fileName"], f["size"], f["fileType"]) for f in files if f["fileName"] == "a.bin"],
                         [("a.bin", 300_000, "application/octet-stream")])
        by_name = {f["fileName"]: f for f in files}
        self.assertEqual(by_name["memo"]["size"], len("你好，邻座".encode()))
        self.assertEqual(by_name["pic.PNG"]["fileType"], "image/x-test")
        for fid, f in offer["files"].items():
            self.assertEqual(fid, f["id"])
            self.assertRegex(fid, UUID4)
            self.assertNotIn("sha256", f)
        # Uploads one after another, in the order of the request, tokens intact.
        self.assertEqual([by_name_of(offer, q["fileId"]) for q, *_ in self.rx.uploads], ["a.bin", "memo", "pic.PNG"])
        for q, _, length, complete, hdrs in self.rx.uploads:
            self.assertEqual(q["sessionId"], "s&1")
            self.assertTrue(q["token"].startswith("t&k=") and q["token"].endswith(" /é"), q)
            self.assertTrue(complete)
            self.assertEqual((hdrs.get("Content-Length"), hdrs.get("Transfer-Encoding")), (str(length), None))
            self.assertEqual(hdrs.get("Content-Type"), "application/octet-stream")
        self.assertEqual(self.rx.uploads[0][1], sha_of(a))
        self.assertEqual(self.rx.uploads[1][1], hashlib.sha256("你好，邻座".encode()).hexdigest())
        events = self.outgoing(mark)
        total = 600_000 + len("你好，邻座".encode())
        self.assertEqual((events[0]["sessionId"], events[0]["status"], events[0]["received"], events[0]["total"],
                          events[0]["fileName"]), ("pending", "waiting", 0, total, "a.bin"))
        self.assertEqual((events[1]["sessionId"], events[1]["status"]), ("s&1", "sending"))
        self.assertEqual((events[-1]["status"], events[-1]["received"], events[-1]["fileName"]),
                         ("done", total, "a.bin"))
        received = [e["received"] for e in events[1:]]
        self.assertEqual(received, sorted(received))
        progress = [p for p in self.inst.events_named("lan://progress", since=mark) if p["direction"] == "out"]
        self.assertEqual(progress[-1]["received"], progress[-1]["total"])
        history = self.inst.call("lan_history")[:3]
        self.assertEqual([(r["direction"], r["status"], r["fileName"]) for r in history],
                         [("out", "done", "pic.PNG"), ("out", "done", "memo"), ("out", "done", "a.bin")])
        self.assertEqual(history[2]["path"], a)
        self.assertTrue(history[1]["path"].startswith(os.path.join(self.inst.data, "lan-outbox")))

    def test_answers_to_the_offer(self):
        a = self.make("x.txt", b"x")
        cases = [  # answer, outcome, last outgoing status, error, records added
            ((403, b""), ("failed", "对方没有收下"), "rejected", "对方没有收下", 1),
            ((409, b""), ("failed", "对方正忙，稍后再发"), "failed", "对方正忙，稍后再发", 0),
            ((204, b""), ("failed", "发送失败 (204)"), "failed", "发送失败 (204)", 0),
            ((500, b""), ("failed", "发送失败 (500)"), "failed", "发送失败 (500)", 0),
            ((401, b""), ("ok", None), "waiting", None, 0),
        ]
        for answer, outcome, status, error, added in cases:
            self.rx.prepare = [answer]
            before = len(self.inst.call("lan_history"))
            mark = self.inst.mark()
            self.assertEqual(self.outcome(self.send([{"path": a, "name": ""}])), outcome, answer)
            last = self.outgoing(mark)[-1]
            self.assertEqual((last["status"], last.get("error")), (status, error), answer)
            history = self.inst.call("lan_history")
            self.assertEqual(len(history) - before, added, answer)
            if added:
                self.assertEqual((history[0]["status"], history[0]["error"], history[0]["direction"]),
                                 ("rejected", "对方没有收下", "out"))
            if answer[0] == 401:
                self.assertEqual(self.inst.events_named("lan://pin-required", since=mark),
                                 [{"peerAlias": "收件端", "peerId": self.rx.fingerprint}])
        # A garbage 200 answer: a failure with a text; the slot is free again.
        self.rx.prepare = [(200, b"not json")]
        kind, text = self.outcome(self.send([{"path": a, "name": ""}]))
        self.assertEqual(kind, "failed")
        self.assertTrue(text)
        # A failure's text never carries the PIN.
        self.rx.prepare = ["drop"]
        mark = self.inst.mark()
        kind, text = self.outcome(self.send([{"path": a, "name": ""}], pin="s3cr3t"))
        self.assertEqual(kind, "failed")
        self.assertTrue(text)
        self.assertNotIn("s3cr3t", text)
        self.assertNotIn("pin=", text)
        self.assertEqual(self.outgoing(mark)[-1].get("error"), text)
        # The PIN goes along as a query, percent-encoded; an empty one not at all.
        self.rx.prepare = [(403, b""), (403, b"")]
        self.outcome(self.send([{"path": a, "name": ""}], pin="a b"))
        self.outcome(self.send([{"path": a, "name": ""}], pin=""))
        self.assertEqual([o[0] for o in self.rx.offers[-2:]],
                         ["/api/localsend/v2/prepare-upload?pin=a%20b", "/api/localsend/v2/prepare-upload"])

    def test_limits_of_a_send(self):
        self.assertEqual(self.outcome(self.send([{"text": str(i), "name": "t%d" % i} for i in range(11)])),
                         ("failed", "一次最多 10 个文件"))
        exact = self.make("exact.bin", size=2 ** 31)
        over = self.make("over.bin", size=2 ** 31 + 1)
        self.rx.prepare = [(403, b"")]
        mark = self.inst.mark()
        self.outcome(self.send([{"path": over, "name": ""}, {"path": exact, "name": ""}]))
        offered = [(f["fileName"], f["size"]) for f in self.rx.offers[-1][2]["files"].values()]
        self.assertEqual(offered, [("exact.bin", 2 ** 31)])
        self.assertEqual(self.inst.events_named("lan://error", since=mark), [{"message": "超过 2 GB，请拆开再发"}])
        first = self.outgoing(mark)[0]
        self.assertEqual((first["fileName"], first["total"]), ("over.bin", 2 ** 31))
        mark = self.inst.mark()
        self.assertEqual(self.outcome(self.send([{"path": over, "name": ""}])), ("failed", "超过 2 GB，请拆开再发"))
        self.assertEqual(self.outgoing(mark), [])
        cases = [  # files, error
            ([{"path": self.files, "name": "dir"}], "源不是普通文件"),
            ([{"path": os.path.join(self.files, "gone"), "name": "g"}], "源不是普通文件"),
            ([{"name": "no form"}], "invalid args `files` for command `lan_send`: "
                                    "data did not match any variant of untagged enum LanSendFile"),
        ]
        for files, error in cases:
            self.assertEqual(self.outcome(self.send(files)), ("failed", error))
        n = self.inst.send("lan_send", {"peerId": "nobody", "files": []})
        self.assertEqual(self.outcome(n), ("failed", "对方已经离开"))

    def test_key_files_are_never_sent(self):
        key = os.path.join(self.inst.data, "lan-state.json")
        hard = os.path.join(self.files, "innocent.bin")
        soft = os.path.join(self.files, "pointer.bin")
        for p in (hard, soft):
            if os.path.lexists(p):
                os.remove(p)
        os.link(key, hard)
        os.symlink(key, soft)
        before = len(self.rx.offers)
        for path in (key, hard, soft):
            self.assertEqual(self.outcome(self.send([{"path": path, "name": "x.bin"}])), ("failed", "密钥文件不能发送"),
                             path)
        self.assertEqual(len(self.rx.offers), before)
        os.remove(hard)
        os.remove(soft)

        # Offered as an ordinary file, made the key file while the offer waits: the upload is
        # judged on the descriptor it reads, and nothing of the key goes out.
        swapped = self.make("swapped.bin", b"ordinary")

        def swap_then_accept(offer):
            os.link(key, swapped + ".new")
            os.rename(swapped + ".new", swapped)
            return Receiver.accept_all(offer)

        self.rx.prepare = [swap_then_accept]
        mark = self.inst.mark()
        kind, text = self.outcome(self.send([{"path": swapped, "name": ""}]))
        self.assertEqual((kind, text), ("failed", "密钥文件不能发送"))
        self.assertEqual(self.outgoing(mark)[-1]["status"], "failed")
        self.assertNotIn(sha_of(key), [u[1] for u in self.rx.uploads])
        os.remove(swapped)

    def test_a_peer_that_serves_plain_http_only_is_told_apart(self):
        peer = FakePeer(PEER_IPS[3], alias="明文", https=False)
        server = http.server.ThreadingHTTPServer((PEER_IPS[3], PORT), http.server.BaseHTTPRequestHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            record = peer.record(announce=False)
            record["protocol"] = "http"
            mark = self.inst.mark()
            peer.announce(record)
            self.inst.wait_event("lan://peers", lambda p: any(x["id"] == peer.fingerprint and x["protocol"] == "https"
                                                              for x in p["peers"]), since=mark)
            a = self.make("plain.txt", b"p")
            n = self.inst.send("lan_send", {"peerId": peer.fingerprint, "files": [{"path": a, "name": ""}]})
            self.assertEqual(self.outcome(n), ("failed", "对方只开了 HTTP，这台电脑只用 HTTPS 传"))
            self.assertEqual(self.outgoing(mark)[-1]["error"], "对方只开了 HTTP，这台电脑只用 HTTPS 传")
        finally:
            server.shutdown()
            server.server_close()
            peer.close()

    def test_one_of_three_accepted(self):
        paths = [self.make("f%d.bin" % i, bytes([i]) * 1000) for i in range(3)]

        def only_second(offer):
            fid = next(fid for fid, f in offer["files"].items() if f["fileName"] == "f1.bin")
            return 200, json.dumps({"sessionId": "one", "files": {fid: "t"}}).encode()

        self.rx.prepare = [only_second]
        before = len(self.inst.call("lan_history"))
        mark = self.inst.mark()
        self.assertEqual(self.outcome(self.send([{"path": p, "name": ""} for p in paths])), ("ok", None))
        self.assertEqual(len(self.rx.uploads), 1)
        self.assertEqual(len(self.inst.call("lan_history")) - before, 1)
        last = self.outgoing(mark)[-1]
        self.assertEqual((last["status"], last["received"], last["total"]), ("done", 3000, 3000))

    def test_cancel_while_the_offer_waits(self):
        a = self.make("w.txt", b"w")
        self.rx.prepare = ["hold"]
        mark = self.inst.mark()
        n = self.send([{"path": a, "name": ""}])
        self.assertTrue(self.rx.offer_arrived.wait(20))
        self.assertEqual(self.outcome(self.send([{"path": a, "name": ""}])), ("failed", "正在发送，请稍候"))
        self.assertIsNone(self.inst.call("lan_cancel", {"sessionId": "pending"}))
        self.assertEqual(self.outcome(n), ("ok", None))
        last = self.outgoing(mark)[-1]
        self.assertEqual((last["sessionId"], last["status"], last["error"]), ("pending", "cancelled", "已取消"))
        self.rx.release_offer.set()
        # The receiver's cancel route hears nothing for "pending": a marker send's offer comes after.
        self.rx.prepare = [(403, b"")]
        self.outcome(self.send([{"path": a, "name": ""}]))
        self.assertEqual(self.rx.cancels, [])

    def test_cancel_during_the_second_of_three_uploads(self):
        # The second is larger than what the sockets' buffers hold while the receiver waits.
        paths = [self.make("c%d.bin" % i, os.urandom(n)) for i, n in enumerate((400_000, 32 << 20, 400_000))]
        holder = {}

        def accept(offer):
            names = {f["fileName"]: fid for fid, f in offer["files"].items()}
            self.rx.hold_upload = {names["c1.bin"]}
            holder["second"] = names["c1.bin"]
            return Receiver.accept_all(offer, session="sess-3")

        self.rx.prepare = [accept]
        mark = self.inst.mark()
        n = self.send([{"path": p, "name": ""} for p in paths])
        self.inst.wait_event("lan://progress", lambda p: p["fileId"] == holder.get("second"), timeout=30,
                             since=mark)
        self.assertIsNone(self.inst.call("lan_cancel", {"sessionId": "sess-3"}))
        self.assertEqual(self.outcome(n), ("ok", None))
        last = self.outgoing(mark)[-1]
        self.assertEqual((last["status"], last["error"], last["received"], last["fileName"]),
                         ("cancelled", "已取消", 400_000, "c1.bin"))
        history = self.inst.call("lan_history")
        self.assertEqual([(r["fileName"], r["status"], r.get("error")) for r in history[:2]],
                         [("c1.bin", "cancelled", "已取消"), ("c0.bin", "done", None)])
        end = time.monotonic() + 10
        while len(self.rx.cancels) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(self.rx.cancels, [{"sessionId": "sess-3"}] * 2)
        self.assertEqual(len([u for u in self.rx.uploads if u[3]]), 1, "the third file is not sent")

    def test_ten_small_files_take_little_longer_than_one(self):
        # The receiver's user takes two seconds to answer either offer: what differs is what each
        # file costs, which is small once the sender meets each answer and each end as it comes.
        paths = [self.make("s%d.txt" % i, os.urandom(1024)) for i in range(10)]

        def after_two_seconds(offer):
            time.sleep(2)
            return Receiver.accept_all(offer)

        took = []
        for files in (paths[:1], paths):
            self.rx.prepare = [after_two_seconds]
            start = time.monotonic()
            self.assertEqual(self.outcome(self.send([{"path": p, "name": ""} for p in files])), ("ok", None))
            took.append(time.monotonic() - start)
        print(f"\n  one 1 KiB file {took[0]:.2f} s, ten {took[1]:.2f} s", file=sys.stderr)
        self.assertEqual(len(self.rx.uploads), 11)
        self.assertLess(took[1], 1.5 * took[0])

    def test_an_upload_answered_500_fails_the_send(self):
        a = self.make("five.bin", b"5" * 1000)
        self.rx.upload_status = 500
        mark = self.inst.mark()
        self.assertEqual(self.outcome(self.send([{"path": a, "name": ""}])),
                         ("failed", "upload 500 Internal Server Error"))
        record = self.inst.call("lan_history")[0]
        self.assertEqual((record["status"], record["error"], record["path"]),
                         ("failed", "upload 500 Internal Server Error", a))
        self.assertEqual(self.outgoing(mark)[-1]["status"], "failed")


def by_name_of(offer, fid):
    return offer["files"][fid]["fileName"]


class LanEndToEnd(unittest.TestCase):
    """Instance A sends to instance B (in the peer namespace); B's driver accepts."""

    def test_a_file_goes_from_a_to_b(self):
        a = Instance("e2e-a")
        b = Instance("e2e-b", ns=NS_PEER)
        try:
            a.call("lan_start")
            b_info = b.call("lan_start")
            a.wait_event("lan://peers", lambda p: any(x["id"] == b_info["fingerprint"] for x in p["peers"]),
                         timeout=20)
            path = os.path.join(WORK, "e2e.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(5 << 20))
            n = a.send("lan_send", {"peerId": b_info["fingerprint"], "files": [{"path": path, "name": "远方.bin"}]})
            offer = b.wait_event("lan://incoming", timeout=20)
            self.assertEqual([f["fileName"] for f in offer["files"]], ["远方.bin"])
            b.call("lan_respond", {"sessionId": offer["sessionId"], "accept": True})
            self.assertIsNone(a.result(n, "lan_send", timeout=120))
            b.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": offer["sessionId"]})
            self.assertEqual(sha_of(os.path.join(b.data, "lan-inbox", "远方.bin")), sha_of(path))
            sent, got = a.call("lan_history"), b.call("lan_history")
            self.assertEqual([(r["direction"], r["status"], r["fileName"]) for r in sent], [("out", "done", "远方.bin")])
            self.assertEqual([(r["direction"], r["status"], r["fileName"]) for r in got], [("in", "done", "远方.bin")])
        finally:
            close_all(a, b)


# ---- work sharing ----------------------------------------------------------------------------

CATALOG = "/api/lumavesta/work/v1/catalog"
PACK = "/api/lumavesta/work/v1/pack"


def card(id_, **extra):
    c = {"kind": "grid-row", "id": id_, "name": "n-" + id_, "groupName": "g", "updatedAt": 5, "fileCount": 1,
         "byteSize": 3}
    c.update(extra)
    return c


def answer_json(status, value):
    def route(h, query):
        h.answer(status, json.dumps(value).encode() if value is not None else b"")
    return route


def answer_bytes(status, body, chunked=False, ctype="application/zip"):
    """`body`: bytes, or an iterable of chunks; chunked: no Content-Length."""
    def route(h, query):
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        if chunked:
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            for piece in ([body] if isinstance(body, bytes) else body):
                h.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            h.wfile.write(b"0\r\n\r\n")
        else:
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)
    return route


def stall(seconds):
    def route(h, query):
        time.sleep(seconds)
        h.answer(200, b'{"items":[]}')
    return route


def make_pack(files, payload, kind="grid-row"):
    """A work pack as a peer of this product writes it: files = [(destDir, name, bytes)]."""
    import io
    import zipfile
    buf = io.BytesIO()
    manifest = {"version": 1, "kind": kind, "originId": payload.get("id", ""), "originName": "n",
                "originGroupName": "g", "exportedAt": 1,
                "files": [{"index": i, "destDir": d, "name": n} for i, (d, n, _) in enumerate(files)]}
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest, separators=(",", ":")))
        z.writestr("payload.json", json.dumps(payload, separators=(",", ":")))
        for i, (_, _, data) in enumerate(files):
            z.writestr(f"files/{i}", data)
    return buf.getvalue()


def work_dir_entries(inst):
    d = os.path.join(inst.data, "lan-work")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


class LanWork(unittest.TestCase):
    """Peer catalogs and clones against Python peers that serve the work routes."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("work")
        cls.inst.call("lan_start")
        cls.peers = [FakePeer(PEER_IPS[0], alias="a-ok", model="Lumavesta"),
                     FakePeer(PEER_IPS[1], alias="b-404", model="Lumavesta"),
                     FakePeer(PEER_IPS[2], alias="c-403", model="Lumavesta"),
                     FakePeer(PEER_IPS[3], alias="d-other", model="lumavesta")]

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()
        cls.inst.close()

    def announce_all(self, extra=()):
        since = int(time.time() * 1000)
        for p in self.peers:
            p.announce(p.record(announce=False))
        for rec, peer in extra:
            peer.announce(rec)
        # A sighting that changes nothing sends no event: the table shows them seen again.
        want = {p.fingerprint for p in self.peers}
        end = time.monotonic() + 10
        while not want <= {q["id"] for q in self.inst.call("lan_peers") if q["lastSeenAt"] >= since}:
            self.assertLess(time.monotonic(), end, "every peer seen again within 10 s")
            time.sleep(0.05)

    def catalog_requests(self, peer):
        return [r for r in peer.requests_until_quiet(0.3, 3) if r[1] == CATALOG]

    def test_refresh_lists_peers_of_this_product_by_the_outcome_of_their_catalogs(self):
        a, b, c, d = self.peers
        wrong = dict(a.record(announce=False), alias="e-wrong-cert", fingerprint="ab" * 32)
        a.get_routes[CATALOG] = answer_json(200, {"items": [
            card("one"), {k: v for k, v in card("two").items() if k != "byteSize"},
            card("three", nodeCount=None, kind="canvas-graph"), card("five", updatedAt="5"),
            card("six", fileCount=-1), {"kind": "grid-row", "id": "four"}, card("seven", nodeCount=4)]})
        b.get_routes[CATALOG] = answer_json(404, None)
        c.get_routes[CATALOG] = answer_json(403, {"error": "已隐身，未接收"})
        d.get_routes[CATALOG] = answer_json(200, {"items": [card("never")]})
        for p in self.peers:
            p.drain()
        self.announce_all(extra=[(wrong, a)])
        self.inst.wait_event("lan://peers", lambda x: any(q["id"] == wrong["fingerprint"] for q in x["peers"]))
        got = self.inst.call("lan_work_refresh", timeout=60)
        self.assertEqual([(x["alias"], x["online"]) for x in got],
                         [("a-ok", True), ("b-404", True), ("c-403", False), ("e-wrong-cert", False)])
        self.assertEqual([i["id"] for i in got[0]["items"]], ["one", "three", "seven"])
        self.assertNotIn("nodeCount", got[0]["items"][1])
        self.assertEqual(got[0]["items"][2]["nodeCount"], 4)
        self.assertEqual(got[0]["items"][0], card("one"))
        self.assertEqual(got[0]["peerId"], a.fingerprint)
        self.assertEqual(got[3]["peerId"], "ab" * 32)
        self.assertEqual((got[1]["items"], got[2]["items"], got[3]["items"]), ([], [], []))
        self.assertEqual(self.catalog_requests(d), [], "a peer of another model is not asked")
        self.assertEqual(self.inst.call("lan_work_catalog"), got)

        # Round two: {"items": 5}, an answer past 4 MiB, a hidden peer that had items, a stall past 8 s.
        a.get_routes[CATALOG] = answer_json(200, {"items": 5})
        b.get_routes[CATALOG] = answer_bytes(200, b'{"items":[' + b" " * (5 << 20) + b"]}", ctype="application/json")
        c.get_routes[CATALOG] = answer_json(200, {"items": [card("c1")]})
        self.announce_all()
        got = self.inst.call("lan_work_refresh", timeout=60)
        by = {x["alias"]: x for x in got}
        self.assertEqual((by["a-ok"]["online"], by["a-ok"]["items"]), (True, []))
        self.assertEqual((by["b-404"]["online"], by["b-404"]["items"]), (True, []), "keeps its earlier record")
        self.assertEqual((by["c-403"]["online"], [i["id"] for i in by["c-403"]["items"]]), (True, ["c1"]))

        a.get_routes[CATALOG] = answer_json(200, {"items": [card("a1")]})
        self.announce_all()
        self.inst.call("lan_work_refresh", timeout=60)
        a.get_routes[CATALOG] = stall(11)
        c.get_routes[CATALOG] = answer_json(403, {"error": "已隐身，未接收"})
        a.alias = "a-renamed"
        self.announce_all()
        got = self.inst.call("lan_work_refresh", timeout=60)
        by = {x["alias"]: x for x in got}
        self.assertEqual((by["a-renamed"]["online"], [i["id"] for i in by["a-renamed"]["items"]]), (True, ["a1"]))
        self.assertEqual((by["c-403"]["online"], [i["id"] for i in by["c-403"]["items"]]), (False, ["c1"]))
        a.alias = "a-ok"

    def clone(self, peer_id, remote="w 1", kind="grid-row", timeout=60):
        return self.inst.call("lan_work_clone", {"peerId": peer_id, "kind": kind, "remoteId": remote,
                                                 "mode": "copy"}, timeout=timeout)

    def test_clone_statuses_and_refusals_leave_no_folder(self):
        a, _, _, d = self.peers
        self.announce_all()
        cases = [(403, "对方不在线"), (404, "没有这份工作"), (413, "这份太大，超过 2 GB"), (500, "下载失败 500"),
                 (302, "下载失败 302")]
        for status, text in cases:
            a.get_routes[PACK] = answer_json(status, {"error": "the peer's own words"})
            a.drain()
            with self.assertRaises(CommandFailed) as e:
                self.clone(a.fingerprint)
            self.assertEqual(str(e.exception), text)
            req = [r for r in a.requests_until_quiet(0.3, 3) if r[1].startswith(PACK)]
            self.assertEqual([r[1] for r in req], [PACK + "?kind=grid-row&id=w%201"])
            self.assertEqual(work_dir_entries(self.inst), [])
        for peer_id, kind, text, asked in [(a.fingerprint, "Grid-Row", "没有这份工作", a),
                                           ("ff" * 32, "grid-row", "对方不在线", None),
                                           (d.fingerprint, "grid-row", "对方不在线", d)]:
            if asked:
                asked.drain()
            with self.assertRaises(CommandFailed) as e:
                self.clone(peer_id, kind=kind)
            self.assertEqual(str(e.exception), text)
            if asked:
                self.assertEqual([r for r in asked.requests_until_quiet(0.3, 2) if r[1].startswith(PACK)], [])
        a.get_routes[PACK] = answer_bytes(200, b"not a zip")
        with self.assertRaises(CommandFailed) as e:
            self.clone(a.fingerprint)
        self.assertEqual(str(e.exception), "压缩包无效")
        self.assertEqual(work_dir_entries(self.inst), [])

    def test_a_clone_copies_the_files_and_reports_progress(self):
        a = self.peers[0]
        self.announce_all()
        picture = os.urandom(300_000)
        pack = make_pack([("outputs", "cat.png", picture), ("canvas-files", "n.txt", b"note")],
                         {"id": "w 1", "cells": [{"path": "__lan/0"}, {"path": "__lan/1"}, {"path": "/etc/passwd"}]})
        for chunked in (False, True):
            a.get_routes[PACK] = answer_bytes(200, [pack[i:i + 65536] for i in range(0, len(pack), 65536)]
                                              if chunked else pack, chunked=chunked)
            mark = self.inst.mark()
            got = self.clone(a.fingerprint)
            self.assertEqual(got["kind"], "grid-row")
            self.assertEqual(got["origin"], {"peerId": a.fingerprint, "remoteId": "w 1", "alias": "a-ok"})
            cells = got["row"]["cells"]
            self.assertEqual(os.path.dirname(cells[0]["path"]), os.path.join(self.inst.data, "outputs"))
            self.assertTrue(cells[0]["path"].endswith("cat.png"))
            with open(cells[0]["path"], "rb") as f:
                self.assertEqual(f.read(), picture)
            self.assertEqual(os.path.dirname(cells[1]["path"]), os.path.join(self.inst.data, "canvas-files"))
            self.assertEqual(cells[2]["path"], "")
            events = self.inst.events_named("lan://work-progress", since=mark)
            self.assertTrue(events)
            self.assertEqual([list(e.keys()) for e in events[:1]], [["fileId", "received", "total"]])
            self.assertEqual(events[-1]["received"], len(pack))
            self.assertEqual({e["total"] for e in events}, {0} if chunked else {len(pack)})
            self.assertEqual({e["fileId"] for e in events}, {"work"})
            self.assertEqual(work_dir_entries(self.inst), [])

    def test_a_pack_past_two_gibibytes_is_refused_while_it_comes(self):
        a = self.peers[0]
        self.announce_all()
        block = b"\0" * (1 << 20)
        a.get_routes[PACK] = answer_bytes(200, (block for _ in range(2049)), chunked=True)
        with self.assertRaises(CommandFailed) as e:
            self.clone(a.fingerprint, timeout=300)
        self.assertEqual(str(e.exception), "这份太大，超过 2 GB")
        self.assertEqual(work_dir_entries(self.inst), [])


class LanWorkEndToEnd(unittest.TestCase):
    """Instance A clones a shared row and canvas of instance B (in the peer namespace)."""

    def test_a_clones_what_b_shares(self):
        a = Instance("work-a")
        b = Instance("work-b", ns=NS_PEER)
        try:
            picture, note = os.urandom(200_000), "画布上的字".encode()
            for sub, name, data in (("outputs", "p.png", picture), ("canvas-files", "n.txt", note)):
                os.makedirs(os.path.join(b.data, sub), exist_ok=True)
                with open(os.path.join(b.data, sub, name), "wb") as f:
                    f.write(data)
            with open(os.path.join(b.data, "tasks.json"), "w") as f:
                json.dump({"groups": [{"id": "g", "name": "共享组", "shared": True}],
                           "rows": [{"id": "row 1", "groupId": "g", "status": "running", "cells": [
                               {"path": os.path.join(b.data, "outputs", "p.png")}]},
                                    {"id": "row 2", "shared": False}]}, f)
            with open(os.path.join(b.data, "graphs.json"), "w") as f:
                json.dump({"graphs": [{"id": "c1", "name": "画", "shared": True, "updatedAt": 9, "nodes": [
                    {"id": "n", "data": {"path": os.path.join(b.data, "canvas-files", "n.txt")}}]}]}, f)
            a.call("lan_start")
            b_info = b.call("lan_start")
            a.wait_event("lan://peers", lambda p: any(x["id"] == b_info["fingerprint"] for x in p["peers"]),
                         timeout=20)
            listed = a.call("lan_work_refresh", timeout=60)
            mine = [x for x in listed if x["peerId"] == b_info["fingerprint"]]
            self.assertEqual(len(mine), 1)
            self.assertTrue(mine[0]["online"])
            self.assertEqual(sorted((i["kind"], i["id"], i["fileCount"]) for i in mine[0]["items"]),
                             [("canvas-graph", "c1", 1), ("grid-row", "row 1", 1)])
            row = a.call("lan_work_clone", {"peerId": b_info["fingerprint"], "kind": "grid-row",
                                            "remoteId": "row 1", "mode": "copy"}, timeout=60)
            self.assertEqual(row["row"]["status"], "idle")
            with open(row["row"]["cells"][0]["path"], "rb") as f:
                self.assertEqual(f.read(), picture)
            graph = a.call("lan_work_clone", {"peerId": b_info["fingerprint"], "kind": "canvas-graph",
                                              "remoteId": "c1", "mode": "overwrite", "overwriteLocalId": "x"},
                           timeout=60)
            with open(graph["graph"]["nodes"][0]["data"]["path"], "rb") as f:
                self.assertEqual(f.read(), note)
            self.assertTrue(graph["graph"]["nodes"][0]["data"]["path"].startswith(os.path.join(a.data, "canvas-files")))
            with self.assertRaises(CommandFailed) as e:
                a.call("lan_work_clone", {"peerId": b_info["fingerprint"], "kind": "grid-row",
                                          "remoteId": "row 2", "mode": "copy"}, timeout=60)
            self.assertEqual(str(e.exception), "没有这份工作")
            self.assertEqual((work_dir_entries(a), work_dir_entries(b)), ([], []))
        finally:
            close_all(a, b)


# ---- transfers that break off: the sender gone, the receiver's answer, ranges ----------------


def reset_close(sock):
    """Closes with an RST, as a sender whose app or machine went away."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def offer_accepted(inst, sender, files):
    """The sender's offer, accepted by the instance's user: (session id, tokens)."""
    mark = inst.mark()
    answer = sender.offer_async(files)
    ev = inst.wait_event("lan://incoming", since=mark)
    inst.call("lan_respond", {"sessionId": ev["sessionId"], "accept": True})
    status, body = answer.get(timeout=30)
    assert status == 200, status
    return ev["sessionId"], json.loads(body)["files"]


class LanSenderGone(unittest.TestCase):
    """A Python sender that breaks off mid-file: the receiver is free again within seconds."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("gone")
        cls.inst.call("lan_start")
        cls.inst.call("rig_timing", {"afterFailureMs": 1500})
        cls.inbox = os.path.join(cls.inst.data, "lan-inbox")
        cls.sender = Sender(PEER_IPS[1], alias="走了的人")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def accept(self, files):
        return offer_accepted(self.inst, self.sender, files)

    def test_a_sender_that_breaks_off_mid_file_frees_the_receiver_and_one_that_pauses_is_not_cut(self):
        files = [("a", "先到.txt", 3), ("b", "大文件.bin", 8 << 20), ("c", "没来1.txt", 1), ("d", "没来2.txt", 1)]
        session, tokens = self.accept(files)
        ids = {r["fileName"]: r["id"] for r in self.inst.call("lan_history")[:4]}
        self.assertEqual(self.sender.post(Sender.upload_path(session, "a", tokens["a"]), b"abc")[0], 200)
        # A pause between files longer than the wait after a failure: the session stays.
        time.sleep(2)
        mark = self.inst.mark()
        sock = self.sender.raw()
        sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % (Sender.upload_path(session, "b", tokens["b"]), 8 << 20)).encode())
        # The bytes show as they come, each burst without waiting for the next.
        for sent in (2 << 20, 3 << 20):
            sock.sendall(b"b" * (1 << 20 if sent == 3 << 20 else 2 << 20))
            self.inst.wait_event("lan://progress", lambda p, sent=sent: p["fileId"] == "b" and p["received"] == sent,
                                 timeout=3, since=mark)
        gone_at = time.monotonic()
        reset_close(sock)
        gone = "对方断开了，没有发来"
        failed = [{"fileName": "大文件.bin", "error": "连接中断，文件没有收全"},
                  {"fileName": "没来1.txt", "error": gone}, {"fileName": "没来2.txt", "error": gone}]
        self.inst.wait_event("lan://incoming-clear", lambda p: p == {"sessionId": session, "failed": failed},
                             timeout=10, since=mark)
        self.assertLess(time.monotonic() - gone_at, 6, "ended within seconds, not at the idle end")
        by_id = {r["id"]: r for r in self.inst.call("lan_history")}
        self.assertEqual({n: (by_id[i]["status"], by_id[i].get("error")) for n, i in ids.items()},
                         {"先到.txt": ("done", None), "大文件.bin": ("failed", "连接中断，文件没有收全"),
                          "没来1.txt": ("failed", gone), "没来2.txt": ("failed", gone)})
        self.assertEqual(sorted(os.listdir(self.inbox)), ["先到.txt"], "nothing truncated is kept")
        # Free again: the next colleague's offer is shown, not answered 409.
        session, _ = self.accept([("x", "下一个.txt", 1)])
        self.sender.post("/api/localsend/v2/cancel?sessionId=" + session)


class LanEarlyAnswers(unittest.TestCase):
    """Answers given before the body has come: the sender still reads them, and a body sent in
    ranges is refused for that reason."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance("early")
        cls.inst.call("lan_start")
        cls.inbox = os.path.join(cls.inst.data, "lan-inbox")
        cls.sender = Sender(PEER_IPS[2], alias="分段")

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def accept(self, files):
        return offer_accepted(self.inst, self.sender, files)

    def test_a_refusal_before_the_body_reaches_a_sender_that_reads_only_after_writing_it(self):
        # 16 MiB more than the connection's buffers hold: closed at once, the receiver would reset it.
        body = b"z" * (16 << 20)
        status, _ = self.sender.post(Sender.upload_path("no-session", "f", "t"), body)
        self.assertEqual(status, 403)

    def test_a_file_sent_in_ranges_is_refused_with_its_reason_and_nothing_is_kept(self):
        size = 51 << 20  # past 50 MiB, where that client splits a file
        first = 4 << 20
        cases = [  # header, value, status, record's error
            ("X-Content-Range", "bytes 0-%d/%d" % (first - 1, size), 500, "对方把大文件分段发送，这台电脑不收分段"),
            ("Content-Range", "bytes 0-%d/%d" % (first - 1, size), 500, "对方把大文件分段发送，这台电脑不收分段"),
            ("X-Content-Range", "bytes 0-%d/%d" % (size - 1, size), 200, None),  # the whole file in one range
        ]
        for header, value, status, error in cases:
            with self.subTest(header=header, value=value):
                name = "分段-%s-%d.bin" % (header, status)
                session, tokens = self.accept([("big", name, size)])
                rid = self.inst.call("lan_history")[0]["id"]
                mark = self.inst.mark()
                length = first if status == 500 else size
                # Sent as the npm client sends it: the range's bytes as the body, with its length.
                got, _ = self.sender.post(Sender.upload_path(session, "big", tokens["big"]), b"\0" * length,
                                          headers={header: value})
                self.assertEqual(got, status)
                record = next(r for r in self.inst.call("lan_history") if r["id"] == rid)
                if error is None:
                    self.assertEqual(record["status"], "done")
                    self.assertEqual(os.path.getsize(os.path.join(self.inbox, name)), size)
                    os.remove(os.path.join(self.inbox, name))
                    continue
                self.assertEqual((record["status"], record["error"]), ("failed", error))
                self.inst.wait_event("lan://incoming-clear", lambda p: p == {
                    "sessionId": session, "failed": [{"fileName": name, "error": error}]}, since=mark)
                kept = os.listdir(self.inbox) if os.path.isdir(self.inbox) else []
                self.assertFalse([n for n in kept if name in n], "no part, no truncated file")
                # The next range finds the session ended.
                got, _ = self.sender.post(Sender.upload_path(session, "big", tokens["big"]), b"\0" * 1024,
                                          headers={header: "bytes %d-%d/%d" % (first, first + 1023, size)})
                self.assertEqual(got, 403)


class LanReceiverAnswers(unittest.TestCase):
    """Instance A sends a large file to instance B, and B ends the receive mid-file: the sender's
    text names the cause, B's record is right, and nothing truncated is kept."""

    def test_the_sender_hears_why_the_receiver_ended_the_file(self):
        a = Instance("answers-a")
        # B's history lands on disk late, as on a busy disk: a receiver killed
        # right after its first bytes still finds its record, and no part file.
        b = Instance("answers-b", ns=NS_PEER, preload=slow_history())
        big = os.path.join(WORK, "answers.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)  # sparse: read fast, longer on the way than any case takes
        b_inbox = os.path.join(b.data, "lan-inbox")
        os.makedirs(b_inbox, exist_ok=True)
        in_b = ["nsenter", "--target", str(b.proc.pid), "--mount"]
        try:
            a.call("lan_start")
            b_fp = b.call("lan_start")["fingerprint"]
            a.wait_event("lan://peers", lambda p: any(x["id"] == b_fp for x in p["peers"]), timeout=20)

            def cancel(session):
                b.call("lan_cancel", {"sessionId": session})

            def kill(session):
                os.kill(b.driver_pid(), signal.SIGKILL)
                b.proc.wait(timeout=20)

            # A failed request reads as the HTTP client words it, the URL without its query.
            reset = re.compile(r"request to https://%s:%d/api/localsend/v2/upload failed; \S.*$"
                               % (re.escape(PEER_IPS[0]), PORT))
            cases = [  # case, how B ends it, mount the inbox small first, A's text, B's record
                ("receiver cancels", cancel, False, "upload 403 Forbidden", ("cancelled", "已取消")),
                ("receiver's disk is full", None, True, "upload 500 Internal Server Error",
                 ("failed", "写入失败: No space left on device")),
                ("receiver is killed", kill, False, reset, ("failed", "传输中断：接收时应用退出了")),
            ]
            for what, end, small_disk, text, record in cases:
                with self.subTest(what):
                    if small_disk:
                        subprocess.run(in_b + ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", b_inbox], check=True)
                    try:
                        mark_a, mark_b = a.mark(), b.mark()
                        n = a.send("lan_send", {"peerId": b_fp, "files": [{"path": big, "name": "大.bin"}]})
                        try:
                            offer = b.wait_event("lan://incoming", since=mark_b, timeout=20)
                        except AssertionError:
                            # Say why the offer did not come: A's own account of its send.
                            self.fail("no offer reached B; A's send: %r, A's events: %r" % (
                                a.replies.get(n), a.events_named("lan://outgoing", since=mark_a)[-3:]))
                        b.call("lan_respond", {"sessionId": offer["sessionId"], "accept": True})
                        if end:
                            b.wait_event("lan://progress", lambda p: p["received"] > 0, since=mark_b, timeout=20)
                            end(offer["sessionId"])
                        with self.assertRaises(CommandFailed) as failed:
                            a.result(n, "lan_send", timeout=30)
                        said = str(failed.exception)
                        if isinstance(text, str):
                            self.assertEqual(said, text)
                        else:
                            self.assertRegex(said, text)
                        last = a.events_named("lan://outgoing", since=mark_a)[-1]
                        self.assertEqual((last["status"], last["error"]), ("failed", said))
                        self.assertGreater(last["received"], 0, "the bytes that went show")
                        self.assertEqual(a.call("lan_history")[0]["status"], "failed")
                        if end is kill:
                            b = Instance("answers-b", data=b.data, ns=NS_PEER)
                            b.call("lan_start")
                        got = b.call("lan_history")[0]
                        self.assertEqual((got["fileName"], got["status"], got["error"]), ("大.bin",) + record)
                        names = (subprocess.run(in_b + ["ls", "-A", b_inbox], capture_output=True, text=True).stdout
                                 if small_disk else "\n".join(os.listdir(b_inbox)))
                        self.assertNotIn("大.bin", names, "no part file and no truncated file")
                    finally:
                        if small_disk:
                            subprocess.run(in_b + ["umount", "-l", b_inbox], check=True)
        finally:
            close_all(a, b)


class LanSendAndShow(SendFixture, unittest.TestCase):
    """Sends whose receiver answers early or stops reading; the order; a sent file shown."""

    name = "send-show"
    path = None

    @classmethod
    def setUpClass(cls):
        # An xdg-open stand-in writes what it was asked to open; the driver's bus has no file
        # manager, so a file is shown by its folder.
        cls.opener = os.path.join(WORK, "reveal-bin")
        os.makedirs(cls.opener, exist_ok=True)
        cls.opened = os.path.join(cls.opener, "opened.txt")
        with open(os.path.join(cls.opener, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % cls.opened)
        os.chmod(os.path.join(cls.opener, "xdg-open"), 0o755)
        cls.path = cls.opener + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        super().setUpClass()

    def test_open_location_shows_the_folder_of_the_file_a_record_names(self):
        where = os.path.join(WORK, "elsewhere")
        os.makedirs(where, exist_ok=True)
        sent = os.path.join(where, "报价单.pdf")
        with open(sent, "wb") as f:
            f.write(b"%PDF")
        self.assertEqual(self.outcome(self.send([{"path": sent, "name": ""}])), ("ok", None))
        record = self.inst.call("lan_history")[0]
        self.assertEqual((record["fileName"], record["path"]), ("报价单.pdf", sent))
        self.assertIsNone(self.inst.call("lan_reveal_transfer", {"transferId": record["id"]}))
        end = time.monotonic() + 10
        while not (os.path.exists(self.opened) and load_text(self.opened).endswith("\n")) and time.monotonic() < end:
            time.sleep(0.05)
        with open(self.opened) as f:
            self.assertEqual(f.read(), where + "\n", "the file's folder, not the inbox")
        # Only what a record names: no record, or a file gone since, is no file.
        os.remove(sent)
        for transfer_id in (record["id"], "no-such-record", sent):
            with self.assertRaises(CommandFailed) as failed:
                self.inst.call("lan_reveal_transfer", {"transferId": transfer_id})
            self.assertEqual(str(failed.exception), "文件不存在")

    def test_cancel_ends_an_upload_to_a_receiver_that_stopped_reading_within_seconds(self):
        path = self.make("stalled.bin", size=64 << 20)

        def accept(offer):
            self.rx.stall_upload = set(offer["files"])
            return Receiver.accept_all(offer, session="stalled")

        self.rx.prepare = [accept]
        mark = self.inst.mark()
        n = self.send([{"path": path, "name": ""}])
        self.inst.wait_event("lan://outgoing", lambda p: p["status"] == "sending" and p["received"] > 0,
                             timeout=20, since=mark)
        time.sleep(0.5)  # the receiver's buffers are full by now
        started = time.monotonic()
        self.assertIsNone(self.inst.call("lan_cancel", {"sessionId": "stalled"}))
        self.assertIsNone(self.inst.result(n, "lan_send", timeout=10))
        self.assertLess(time.monotonic() - started, 5)
        last = self.outgoing(mark)[-1]
        self.assertEqual((last["status"], last["error"]), ("cancelled", "已取消"))
        self.rx.unstall.set()

    def test_an_answer_before_the_body_is_heard_while_the_body_still_goes(self):
        # The receiver answers at once and reads nothing after: a sender that looked for the
        # answer only after its whole body would wait for its time-out.
        path = self.make("early.bin", size=64 << 20)
        cases = [(403, "upload 403 Forbidden"), (409, "upload 409 Conflict"), (500, "upload 500 Internal Server Error")]
        for status, text in cases:
            with self.subTest(status):
                self.rx.answer_early = status
                mark = self.inst.mark()
                started = time.monotonic()
                self.assertEqual(self.outcome(self.send([{"path": path, "name": ""}])), ("failed", text))
                self.assertLess(time.monotonic() - started, 10)
                last = self.outgoing(mark)[-1]
                self.assertEqual((last["status"], last["error"]), ("failed", text))
                record = self.inst.call("lan_history")[0]
                self.assertEqual((record["status"], record["error"]), ("failed", text))
                self.rx.unstall.set()
                self.rx.unstall = threading.Event()

    def test_files_go_in_the_order_asked(self):
        # Eight names in an order no sort gives (neither by name nor by size), with random ids:
        # a send that lost the order passes by chance once in 40,320.
        names = ["m.txt", "c.txt", "x.txt", "a.txt", "q.txt", "b.txt", "z.txt", "k.txt"]
        items = [{"text": "%s %s" % (name, "." * ((i * 5) % 8)), "name": name} for i, name in enumerate(names)]
        self.rx.prepare = [lambda offer: Receiver.accept_all(offer, session="ordered")]
        self.assertEqual(self.outcome(self.send(items)), ("ok", None))
        offer = self.rx.offers[-1][2]
        self.assertEqual([f["fileName"] for f in offer["files"].values()], names, "the offer")
        self.assertEqual([by_name_of(offer, q["fileId"]) for q, *_ in self.rx.uploads if q["sessionId"] == "ordered"],
                         names, "the uploads")
        self.assertEqual([r["fileName"] for r in self.inst.call("lan_history")[:8]], names[::-1], "the records")


def browse(zc, service="_localsend._tcp.local."):
    """The instance names a browser on `zc` sees, kept up to date as they come and go."""
    from zeroconf import ServiceBrowser, ServiceListener
    names = set()

    class Seen(ServiceListener):
        def add_service(self, zc, type_, name):
            names.add(name)

        def remove_service(self, zc, type_, name):
            names.discard(name)

        def update_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, service, Seen())
    return names


class LanMdnsNames(unittest.TestCase):
    """Two devices whose aliases give no name, as a browser and a one-shot resolver see them."""

    def test_unnamed_devices_are_told_apart_and_a_one_shot_query_is_answered(self):
        from zeroconf import DNSIncoming, DNSOutgoing, DNSQuestion, Zeroconf, const

        a = Instance("mdns-a")
        b = Instance("mdns-b", ns=NS_PEER)
        zc = None
        try:
            fa, fb = a.call("lan_start")["fingerprint"], b.call("lan_start")["fingerprint"]
            expected = {"Lumavesta-%s" % fa[:4]: INST_IP, "Lumavesta-%s" % fb[:4]: PEER_IPS[0]}
            self.assertEqual(len(expected), 2)
            zc = Zeroconf(interfaces=[PEER_IPS[1]])
            seen = browse(zc)
            end = time.monotonic() + 15
            while len(seen) < 2 and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(seen, {n + "._localsend._tcp.local." for n in expected})
            for name, address in expected.items():
                info = zc.get_service_info("_localsend._tcp.local.", name + "._localsend._tcp.local.", timeout=5000)
                self.assertEqual((info.server, info.parsed_addresses()), (name + ".local.", [address]))

            # A one-shot query from a port other than 5353 (RFC 6762, 6.7): the answer comes by
            # unicast to that port, with the query's id and question, no cache-flush bit and a
            # TTL of at most 10 s.
            own = "Lumavesta-%s" % fa[:4]
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER_IPS[1]))
                s.bind((PEER_IPS[1], 0))
                s.settimeout(0.5)
                cases = [  # question, type, what the answer names
                    ("_localsend._tcp.local.", const._TYPE_PTR, own + "._localsend._tcp.local."),
                    (own + ".local.", const._TYPE_A, INST_IP),
                ]
                for n, (question, qtype, named) in enumerate(cases):
                    with self.subTest(question):
                        query = DNSOutgoing(const._FLAGS_QR_QUERY, multicast=False, id_=0x4200 + n)
                        query.add_question(DNSQuestion(question, qtype, const._CLASS_IN))
                        s.sendto(query.packets()[0], ("224.0.0.251", 5353))
                        answer, end = None, time.monotonic() + 5
                        while answer is None and time.monotonic() < end:
                            try:
                                data, src = s.recvfrom(9000)
                            except socket.timeout:
                                continue
                            if src[0] == INST_IP:
                                answer = (DNSIncoming(data), src)
                        self.assertIsNotNone(answer, "no unicast answer")
                        msg, src = answer
                        self.assertEqual((msg.id, src[1], msg.is_response()), (0x4200 + n, 5353, True))
                        self.assertEqual([(q.name, q.type) for q in msg.questions], [(question, qtype)])
                        records = [r for r in msg.answers if r.name == question and r.type == qtype]
                        self.assertTrue(records, msg.answers)
                        named_by = [getattr(r, "alias", None) or getattr(r, "address", None) for r in records]
                        self.assertIn(named, [x if isinstance(x, str) else socket.inet_ntoa(x) for x in named_by])
                        for r in msg.answers:
                            self.assertLessEqual(r.ttl, 10, r)
                            self.assertFalse(r.unique, "no cache-flush bit: %s" % r)
            finally:
                s.close()
        finally:
            if zc:
                zc.close()
            close_all(a, b)


class LanMdnsSameAlias(unittest.TestCase):
    """Devices of one alias: each probes its names first, and the one that finds them held takes
    them with a number (RFC 6762, 9); the alias itself, shown and sent, stays the user's."""

    def test_a_held_name_is_taken_with_a_number(self):
        from zeroconf import ServiceInfo, Zeroconf

        def instance(name, alias, ns):
            inst = Instance(name, ns=ns)
            with open(os.path.join(inst.data, "account.json"), "w") as f:
                json.dump({"nickname": alias}, f)
            return inst

        service = "_localsend._tcp.local."
        cases = ["one after the other", "at once", "a python responder holds it"]
        for n, how in enumerate(cases):
            with self.subTest(how):
                alias = ["Studio", "Duo", "Atelier"][n]
                a = instance("same-a%d" % n, alias, NS_INST)
                b = instance("same-b%d" % n, alias, NS_PEER) if n < 2 else None
                zc = Zeroconf(interfaces=[PEER_IPS[1]])
                responder = None
                try:
                    # What each device is: its address and fingerprint.
                    if n == 0:
                        fa = a.call("lan_start")
                        time.sleep(1.5)  # its names probed and announced
                        fb = b.call("lan_start")
                        devices = {INST_IP: fa, PEER_IPS[0]: fb}
                    elif n == 1:
                        ids = a.send("lan_start"), b.send("lan_start")
                        devices = {INST_IP: a.result(ids[0], "lan_start"), PEER_IPS[0]: b.result(ids[1], "lan_start")}
                    else:
                        responder = Zeroconf(interfaces=[PEER_IPS[2]])
                        held = ServiceInfo(service, alias + "." + service, port=PORT, properties={"fn": "feed"},
                                           server=alias + ".local.", addresses=[socket.inet_aton(PEER_IPS[2])])
                        responder.register_service(held)
                        devices = {INST_IP: a.call("lan_start"), PEER_IPS[2]: {"alias": alias, "fingerprint": "feed"}}
                    for info in devices.values():
                        self.assertEqual(info["alias"], alias, "the alias stays the user's")
                    seen = browse(zc, service)
                    wanted = {alias + "." + service, alias + " (2)." + service}
                    end = time.monotonic() + 15
                    while seen != wanted and time.monotonic() < end:
                        time.sleep(0.1)
                    self.assertEqual(seen, wanted)
                    found = {}
                    for name in sorted(wanted):
                        got = zc.get_service_info(service, name, timeout=5000)
                        self.assertIsNotNone(got, name)
                        self.assertEqual(got.server, name[:-len(service) - 1] + ".local.")
                        self.assertEqual(got.port, PORT)
                        [address] = got.parsed_addresses()
                        found[address] = (name, got.properties)
                    self.assertEqual(sorted(found), sorted(devices), "one name for each device")
                    for address, (name, props) in found.items():
                        self.assertEqual(props, {b"fn": devices[address]["fingerprint"].encode()}, name)
                    if n == 0:
                        self.assertEqual(found[INST_IP][0], alias + "." + service, "the first keeps the name")
                    if n == 2:
                        self.assertEqual(found[INST_IP][0], alias + " (2)." + service, "the responder keeps its own")
                    # What the instance announces and answers over LocalSend keeps the alias.
                    for inst in (a, b) if b else (a,):
                        self.assertEqual(inst.call("lan_start")["alias"], alias)
                finally:
                    zc.close()
                    if responder:
                        responder.close()
                    close_all(*[i for i in (a, b) if i])


def descendants(pid):
    """The processes below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def socket_ports(pid):
    """inode -> (protocol, local port) of the sockets the network namespace of `pid` has."""
    out = {}
    for proto in ("tcp", "udp"):
        with open(f"/proc/{pid}/net/{proto}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                out[int(fields[9])] = (proto, int(fields[1].split(":")[1], 16))
    return out


class LanChildren(unittest.TestCase):
    """Programs the app starts hold none of its sockets, and every LAN socket is close-on-exec."""

    def test_the_opener_holds_no_lan_socket(self):
        bin_dir = os.path.join(WORK, "opener-bin")
        os.makedirs(bin_dir, exist_ok=True)
        log = os.path.join(WORK, "opener-fds.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nlist=\nfor f in /proc/$$/fd/*; do\n"
                    "  [ -L \"$f\" ] && [ \"$(readlink \"$f\")\" != \"$0\" ] && list=\"$list ${f##*/}\"\n"
                    "done\necho \"$list\" > %s.part\nmv %s.part %s\n" % (log, log, log))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        inst = Instance("opener", path=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        try:
            inst.call("lan_start")
            driver = next(p for p in descendants(inst.proc.pid)
                          if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(DRIVER))
            ports = socket_ports(driver)
            lan = []
            for fd in os.listdir(f"/proc/{driver}/fd"):
                target = os.readlink(f"/proc/{driver}/fd/{fd}")
                if target.startswith("socket:["):
                    where = ports.get(int(target[8:-1]))
                    if where and where[1] in (PORT, 5353):
                        with open(f"/proc/{driver}/fdinfo/{fd}") as f:
                            flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                        lan.append((where, flags & 0o2000000 != 0))
            # The listener, the discovery socket and the mDNS socket, each close-on-exec.
            self.assertEqual(sorted(w for w, _ in lan), [("tcp", PORT), ("udp", 5353), ("udp", PORT)])
            self.assertTrue(all(cloexec for _, cloexec in lan), lan)
            inst.call("lan_open_inbox")
            deadline = time.time() + 10
            while not os.path.exists(log) and time.time() < deadline:
                time.sleep(0.05)
            with open(log) as f:
                self.assertEqual(f.read().split(), ["0", "1", "2"])
        finally:
            inst.close()


def slow_history():
    """The preload that makes an instance's history writes land 1.5 s late (built beside the driver)."""
    path = os.path.join(os.path.dirname(DRIVER), "libslow_history.so")
    if not os.path.exists(path):
        raise AssertionError("missing %s: build the tests' targets" % path)
    return path


def main():
    global DRIVER, WORK
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    DRIVER = os.path.abspath(sys.argv.pop(1))
    global SANITIZED
    SANITIZED = is_sanitized(DRIVER)
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("openssl"):
        print("skipped: needs root, iproute2 and openssl")
        return 77
    try:
        import zeroconf  # noqa: F401
    except ImportError:
        print("skipped: needs python3-zeroconf")
        return 77
    WORK = tempfile.mkdtemp(prefix="lan-rig-")
    setup_namespaces()
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
