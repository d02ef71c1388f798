#!/usr/bin/env python3
"""A LocalSend v2 colleague for the Nearby end-to-end test, run inside the peer namespace.

Receives on IP:53317 over HTTPS (asking for a PIN once one is set) and announces itself
every second; sends offers to the app on command. Commands come as JSON lines on stdin,
and what happens goes out as JSON lines on stdout:
  {"pin": "2468"}                             → {"pin": "2468"}
  {"hold": true}, {"hold": false}             → offers wait for the answer until the hold ends
  {"refuse": 403}, {"refuse": null}           → uploads get that status before their body is read,
                                                which then is not (→ {"refuse": status})
  {"send": {"to": IP, "files": [[name, text] or [name, text, size offered]], "breakAt": i?}}
                                              → {"sent": status} once every upload is done (the first
                                                that failed, else 200); with breakAt, file i gets its
                                                head and 3 MiB in pieces, then the connection is reset
                                                as by a sender that went away (→ {"sent": "broke"})
  an offer it gets                            → {"offer": path, "files": [name, …]}
  an upload it gets                           → {"upload": name, "body": text}

Usage: localsend-peer.py IP ALIAS WORKDIR
"""
import hashlib
import http.client
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

PORT = 53317
GROUP = "224.0.0.167"
ip, alias, work = sys.argv[1], sys.argv[2], sys.argv[3]
out_lock = threading.Lock()
state = {"pin": "", "offers": {}, "refuse": None}
released = threading.Event()
released.set()


def emit(obj):
    with out_lock:
        print(json.dumps(obj, ensure_ascii=False), flush=True)


key, cert = os.path.join(work, "peer.key"), os.path.join(work, "peer.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "2", "-subj", "/CN=peer"], check=True, capture_output=True)
with open(cert) as f:
    fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()


def record(announce=None):
    r = {"alias": alias, "version": "2.0", "deviceModel": "Linux", "deviceType": "desktop",
         "fingerprint": fingerprint, "port": PORT, "protocol": "https", "download": False}
    if announce is not None:
        r["announce"] = announce
    return r


def read_chunked(rfile):
    body = b""
    while True:
        size = int(rfile.readline().split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while rfile.readline().strip():  # trailers
                pass
            return body
        body += rfile.read(size)
        rfile.readline()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/localsend/v2/info":
            return self.answer(200, json.dumps(record()).encode())
        self.answer(404)

    def do_POST(self):
        path, _, query = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path == "/api/localsend/v2/upload" and state["refuse"] is not None:
            self.answer(state["refuse"])
            time.sleep(1)  # reads nothing of the body
            self.close_connection = True
            return
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = read_chunked(self.rfile)
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if path == "/api/localsend/v2/register":
            return self.answer(200, json.dumps(record()).encode())
        if path == "/api/localsend/v2/prepare-upload":
            offer = json.loads(body)
            files = offer["files"]
            emit({"offer": self.path, "files": [files[k]["fileName"] for k in files]})
            released.wait(60)
            if state["pin"] and q.get("pin") != state["pin"]:
                return self.answer(401)
            session = "s%d" % len(state["offers"])
            state["offers"][session] = {k: files[k]["fileName"] for k in files}
            return self.answer(200, json.dumps({"sessionId": session, "files": {k: "t-" + k for k in files}}).encode())
        if path == "/api/localsend/v2/upload":
            name = state["offers"].get(q.get("sessionId"), {}).get(q.get("fileId"))
            if name is None or q.get("token") != "t-" + q.get("fileId", ""):
                return self.answer(403)
            emit({"upload": name, "body": body.decode("utf-8", "replace")})
            return self.answer(200)
        if path == "/api/localsend/v2/cancel":
            return self.answer(200)
        self.answer(404)


server = http.server.ThreadingHTTPServer((ip, PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()


def announce_forever():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    s.bind((ip, 0))
    data = json.dumps(record(announce=True)).encode()
    while True:
        s.sendto(data, (GROUP, PORT))
        time.sleep(1)


def send(to, files, break_at=None):
    """An offer to the app; once accepted, the uploads of what it took."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    listed = {"f%d" % i: (f[0], f[1].encode(), f[2] if len(f) > 2 else len(f[1].encode()))
              for i, f in enumerate(files)}
    info = dict(record(), port=PORT)
    body = json.dumps({"info": info, "files": {
        fid: {"id": fid, "fileName": name, "size": size, "fileType": "text/plain"}
        for fid, (name, data, size) in listed.items()}}, ensure_ascii=False).encode()
    c = http.client.HTTPSConnection(to, PORT, context=ctx, timeout=120, source_address=(ip, 0))
    c.request("POST", "/api/localsend/v2/prepare-upload", body=body, headers={"Content-Type": "application/json"})
    res = c.getresponse()
    answer = res.read()
    if res.status != 200:
        return res.status
    taken = json.loads(answer)
    statuses = []
    for fid, token in taken["files"].items():
        query = urllib.parse.urlencode({"sessionId": taken["sessionId"], "fileId": fid, "token": token})
        if break_at is not None and fid == "f%d" % break_at:
            c.putrequest("POST", "/api/localsend/v2/upload?" + query)
            c.putheader("Content-Length", str(listed[fid][2]))
            c.endheaders()
            for _ in range(3):
                c.send(b"\0" * (1 << 20))
                time.sleep(0.5)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sock.close()
            return "broke"
        c.request("POST", "/api/localsend/v2/upload?" + query, body=listed[fid][1])
        up = c.getresponse()
        up.read()
        statuses.append(up.status)
    c.close()
    return next((s for s in statuses if s != 200), 200)


threading.Thread(target=announce_forever, daemon=True).start()
emit({"ready": fingerprint})
for line in sys.stdin:
    cmd = json.loads(line)
    if "pin" in cmd:
        state["pin"] = cmd["pin"]
        emit({"pin": cmd["pin"]})
    elif "hold" in cmd:
        (released.clear if cmd["hold"] else released.set)()
        emit({"hold": cmd["hold"]})
    elif "refuse" in cmd:
        state["refuse"] = cmd["refuse"]
        emit({"refuse": cmd["refuse"]})
    elif "send" in cmd:
        job = cmd["send"]
        threading.Thread(target=lambda: emit({"sent": send(job["to"], job["files"], job.get("breakAt"))}),
                         daemon=True).start()
