#!/usr/bin/python3
"""A hand-driven HTTP/2 client for the LAN server's tests: frames are built
here, byte by byte, so that a test can send what no well-behaved client sends.
HPACK comes from Debian's python3-hpack.

As a module: H2(host, port) and its frame helpers (the LAN rig uses them).
As a program: h2_client.py PORT CASE [SOURCE] runs one of the cases below
against 127.0.0.1:PORT (from SOURCE, a loopback address) and prints what the
server did, one line per event
("SID:STATUS", "rst SID CODE", "goaway CODE", "eof", ...).
"""
import json
import socket
import ssl
import struct
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL = 0x8


def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


class H2:
    def __init__(self, host, port, source=None, timeout=30, preface=True):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection((host, port), timeout=timeout,
                                       source_address=(source, 0) if source else None)
        self.sock = ctx.wrap_socket(raw)
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.buf = b""
        self.send_window = {0: 65535}
        self.initial_window = 65535
        self.next_sid = 1
        self.backlog = []  # frames read while sending, for the readers below
        if preface:
            self.send(PREFACE + frame(SETTINGS, 0, 0))

    def send(self, data):
        """Sends; a connection the server has ended shows as the end of what comes back."""
        try:
            self.sock.sendall(data)
        except (ConnectionError, ssl.SSLError):
            pass

    def request(self, method, path, headers=(), end=True, sid=None):
        """Opens a stream with one HEADERS frame; its id."""
        if sid is None:
            sid, self.next_sid = self.next_sid, self.next_sid + 2
        block = self.enc.encode([(":method", method), (":scheme", "https"), (":authority", "lan"),
                                 (":path", path)] + list(headers))
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), sid, block))
        self.send_window.setdefault(sid, self.initial_window)
        return sid

    def send_bodies(self, bodies, end=True):
        """Sends the bodies of several streams ({sid: bytes}) at once, a frame of each in turn, as the
        flow-control windows allow; `end` ends each stream with its last frame."""
        at = {sid: 0 for sid in bodies}
        while at:
            moved = False
            for sid in list(at):
                body, pos = bodies[sid], at[sid]
                room = min(self.send_window[0], self.send_window[sid], len(body) - pos, 16384)
                if room <= 0 and pos < len(body):
                    continue
                last = pos + room == len(body)
                self.send(frame(DATA, END_STREAM if end and last else 0, sid, body[pos:pos + room]))
                self.send_window[0] -= room
                self.send_window[sid] -= room
                at[sid] = pos + room
                moved = True
                if last:
                    del at[sid]
            if not moved:
                f = self.read_frame()
                if f is None:
                    raise ConnectionError("the server ended the connection")
                self.backlog.append(f)

    def next_frame(self):
        return self.backlog.pop(0) if self.backlog else self.read_frame()

    def read_frame(self):
        """(kind, flags, sid, payload), or None at the end of the connection; a HEADERS frame's payload
        is its decoded list of headers."""
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            try:
                got = self.sock.recv(65536)
            except (ConnectionError, ssl.SSLError):
                got = b""
            if not got:
                return None
            self.buf += got
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags = self.buf[3], self.buf[4]
        sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
        if kind == HEADERS:  # decoded at once: HPACK's table follows the order of arrival
            if flags & 0x8:  # PADDED
                payload = payload[1:len(payload) - payload[0]]
            if flags & 0x20:  # PRIORITY
                payload = payload[5:]
            payload = self.dec.decode(payload)
        elif kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[at:at + 6])
                if key == 4:  # INITIAL_WINDOW_SIZE
                    for s in self.send_window:
                        if s:
                            self.send_window[s] += value - self.initial_window
                    self.initial_window = value
            self.send(frame(SETTINGS, ACK, 0))
        elif kind == WINDOW_UPDATE:
            self.send_window[sid] = self.send_window.get(sid, self.initial_window) + \
                (int.from_bytes(payload, "big") & 0x7FFFFFFF)
        elif kind == PING and not flags & ACK:
            self.send(frame(PING, ACK, 0, payload))
        return kind, flags, sid, payload

    def event(self, f):
        """A line for a frame a test looks at, else None."""
        if f is None:
            return "eof"
        kind, flags, sid, payload = f
        if kind == HEADERS:
            return f"{sid}:{dict(payload).get(':status')}"
        if kind == RST_STREAM:
            return f"rst {sid} {int.from_bytes(payload, 'big')}"
        if kind == GOAWAY:
            return f"goaway {int.from_bytes(payload[4:8], 'big')}"
        return None

    def until(self, pred, limit=30):
        """Events until one satisfies `pred` (or the connection ends); the list."""
        seen, end = [], time.monotonic() + limit
        self.sock.settimeout(limit)
        try:
            while time.monotonic() < end:
                f = self.next_frame()
                ev = self.event(f)
                if ev:
                    seen.append(ev)
                    if ev == "eof" or pred(ev):
                        break
        except TimeoutError:
            seen.append("no more")
        return seen

    def body_of(self, sid, limit=30):
        """The status and body of stream `sid`'s answer."""
        end, others = time.monotonic() + limit, []
        try:
            return self._body_of(sid, end, others)
        finally:
            self.backlog[:0] = others  # other streams' frames, for their readers

    def _body_of(self, sid, end, others):
        status, body = None, b""
        while time.monotonic() < end:
            f = self.next_frame()
            if f is None:
                break
            kind, flags, s, payload = f
            if s != sid:
                if s:
                    others.append(f)
                continue
            if kind == HEADERS:
                status = self.event(f).split(":")[1]
            elif kind == DATA:
                body += payload
                if payload:
                    self.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                              frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", len(payload))))
            elif kind == RST_STREAM:
                return status, body, self.event(f)
            if flags & END_STREAM:
                break
        return status, body, None

    def close(self):
        self.sock.close()


# ---- cases for the C++ tests ---------------------------------------------------------------


def settled(c):
    """Reads the server's first SETTINGS and window."""
    while c.read_frame()[0] != SETTINGS:
        pass


def case_garbage(c):
    c.send(b"this is not an HTTP/2 frame, not at all" * 4)
    return c.until(lambda e: False)


def case_closed_stream(c):
    settled(c)
    sid = c.request("GET", "/api/localsend/v2/info")
    out = [f"{sid}:{c.body_of(sid)[0]}"]
    c.send(frame(DATA, 0, sid, b"late"))
    return out + c.until(lambda e: False)


def case_settings_flood(c):
    c.send(frame(SETTINGS, 0, 0) * 20000)
    return c.until(lambda e: False)


def header_list(c, fields):
    """GET /info on stream 1 with `fields` besides the four pseudo-headers (62 bytes of
    names and values), over as many CONTINUATION frames as it takes; then a plain GET."""
    settled(c)
    block = c.enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", "lan"),
                          (":path", "/api/localsend/v2/info")] + fields, huffman=False)
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = frame(HEADERS, END_STREAM | (END_HEADERS if len(pieces) == 1 else 0), 1, pieces[0])
    for i, p in enumerate(pieces[1:], 1):
        out += frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, 1, p)
    c.send(out)
    c.next_sid = 3
    seen = c.until(lambda e: e.startswith("1:") or e.startswith("rst 1"))
    sid = c.request("GET", "/api/localsend/v2/info")
    return seen + [f"{sid}:{c.body_of(sid)[0]}"]


def case_big_headers(c):
    return header_list(c, [(f"x-big-{n}", "b" * 15000) for n in range(5)])


# A header list's size counts 32 bytes for each field besides its name and value; the
# bound is 64 KiB. The pseudo-headers count 4 × 32 + 62 = 190 bytes, 932 fields of 8 + 30
# bytes 70 each, and a last one of 8 + 66 bytes 106: 65,536 in all, at the bound. One byte
# more is past it, though its names and values come to 35,553 bytes.
def bound_fields(extra):
    return [(f"x-h-{n:04}", "v" * 30) for n in range(932)] + [("x-h-last", "v" * (66 + extra))]


def case_headers_at_the_bound(c):
    return header_list(c, bound_fields(0))


def case_headers_one_past_the_bound(c):
    return header_list(c, bound_fields(1))


def case_idle_body(c):
    settled(c)
    sid = c.request("POST", "/api/localsend/v2/register", [("content-type", "application/json")], end=False)
    seen = c.until(lambda e: e.startswith(f"rst {sid}") or e.startswith(f"{sid}:"))
    sid = c.request("GET", "/api/localsend/v2/info")
    return seen + [f"{sid}:{c.body_of(sid)[0]}"]


def case_idle_connection(c):
    settled(c)
    return c.until(lambda e: False)


def case_streams(c):
    """Requests that never get an answer fill the connection's slots; a reset frees none."""
    settled(c)
    waiting = [c.request("POST", "/api/localsend/v2/prepare-upload") for _ in range(100)]
    time.sleep(0.5)
    c.send(b"".join(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)) for sid in waiting))
    sid = c.request("GET", "/api/localsend/v2/info")
    return c.until(lambda e: e.startswith(f"rst {sid}") or e.startswith(f"{sid}:"))


def case_too_many_streams(c):
    settled(c)
    for _ in range(101):
        c.request("POST", "/api/localsend/v2/prepare-upload")
    return c.until(lambda e: False)


def case_window(c):
    """Sends three stream windows to /hold, whose handler starts reading late: where the client had to
    stop."""
    settled(c)
    while c.send_window[0] <= 65535:  # the connection's window comes after the settings
        c.read_frame()
    total = 3 * c.initial_window
    sid = c.request("POST", "/hold", [("content-length", str(total))], end=False)
    first = min(c.send_window[0], c.send_window[sid])
    c.send_bodies({sid: b"w" * first}, end=False)
    c.sock.settimeout(0.5)  # the handler waits a second: nothing reopens the window meanwhile
    try:
        while (f := c.read_frame()) is not None:
            c.backlog.append(f)
    except TimeoutError:
        pass
    c.sock.settimeout(30)
    blocked = c.send_window[sid]
    c.send_bodies({sid: b"w" * (total - first)})
    status, body, rst = c.body_of(sid)
    return [f"sent {first} before the handler read, then {blocked} more", f"{sid}:{status} {body.decode()}"]


def case_window_given_back(c):
    """Uploads answered before their handler read a byte (/late) and uploads reset while their bytes wait for
    it (/hold), a stream window each, together more than the connection's window for either kind; then a
    1 MiB upload on the same connection."""
    settled(c)
    while c.send_window[0] <= 65535:
        c.read_frame()
    c.sock.settimeout(10)  # a window that never reopens ends the case
    out = []
    for n in range(3):
        sid = c.request("POST", "/late", [("content-length", str(2 * c.initial_window))], end=False)
        c.send_bodies({sid: b"a" * c.initial_window}, end=False)
        out.append(f"{sid}:{c.body_of(sid)[0]}")
        c.send(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))
        sid = c.request("POST", "/hold", [("content-length", str(2 * c.initial_window))], end=False)
        c.send_bodies({sid: b"r" * c.initial_window}, end=False)
        c.send(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))
    sid = c.request("POST", "/api/localsend/v2/upload?sessionId=s&fileId=after&token=t",
                    [("content-length", str(1 << 20))], end=False)
    c.send_bodies({sid: b"u" * (1 << 20)})
    return out + [f"{sid}:{c.body_of(sid)[0]}"]


def case_trickled_body(c):
    """A buffered body in pieces 0.4 s apart for 2.4 s: each within the body's idle bound of the C++ test
    (1 s), the whole longer than it."""
    settled(c)
    record = {"alias": "slow", "version": "2.0", "fingerprint": "%064x" % 7, "port": 53317, "protocol": "https",
              "download": False}
    body = json.dumps(record).encode().ljust(600)
    sid = c.request("POST", "/api/localsend/v2/register",
                    [("content-type", "application/json"), ("content-length", str(len(body)))], end=False)
    pieces = [body[i:i + 100] for i in range(0, len(body), 100)]
    for i, piece in enumerate(pieces):
        time.sleep(0.4)
        c.send(frame(DATA, END_STREAM if i == len(pieces) - 1 else 0, sid, piece))
    status, answer, rst = c.body_of(sid)
    return [f"{len(pieces)} pieces", f"{sid}:{status}" + (f" {rst}" if rst else "")]


def case_info(c):
    settled(c)
    sid = c.request("GET", "/api/localsend/v2/info")
    return c.until(lambda e: e.startswith(f"rst {sid}") or e.startswith(f"{sid}:"))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    c = H2("127.0.0.1", port, source=sys.argv[3] if len(sys.argv) > 3 else None)
    try:
        for line in CASES[case](c):
            print(line)
    finally:
        c.close()


if __name__ == "__main__":
    main()
