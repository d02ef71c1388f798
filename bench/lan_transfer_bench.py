#!/usr/bin/env python3
"""LAN transfer throughput, by hand (root): one instance sends a 1 GiB file to another over a veth pair,
then curl uploads the same file over HTTPS on the same veth to a small Python server that streams the
body to disk (the baseline). Prints both times and the ratio of throughputs. Then h2load and curl upload
the file into the receiving instance itself, over HTTP/1.1 and HTTP/2 in turn for a number of rounds,
and print the ratios of the best and of the median times (curl's own HTTP/2 upload is slower than its
HTTP/1.1 one, whatever the server; h2load is nghttp2's client). On a virtual machine the page cache's
first touch of memory the host took back varies a run by up to 2x, hence the rounds; --inbox-in-ram
puts the receiving instance's inbox (and the baseline's file) on a tmpfs, which takes the disk's page
cache out of the figures and leaves the protocols.

Usage: lan_transfer_bench.py BUILD_DIR/tests/lan_driver [size in MiB, default 1024] [rounds, default 4]
                             [--inbox-in-ram]
It reuses the namespaces and driver handling of the LAN rig (tests/lan/rig/rig_test.py).
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import json
import statistics
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lan", "rig"))
import rig_test as rig  # noqa: E402

BASE_PORT = 8443


def baseline_server(ip, cert, key, out_path, ready):
    """One HTTPS upload: reads the head, then Content-Length bytes in 1 MiB reads straight to disk."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv = socket.create_server((ip, BASE_PORT))
    ready.set()
    conn, _ = srv.accept()
    tls = ctx.wrap_socket(conn, server_side=True)
    head = b""
    while b"\r\n\r\n" not in head:
        head += tls.recv(65536)
    head, rest = head.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
    buf = bytearray(1 << 20)
    with open(out_path, "wb") as f:
        f.write(rest)
        left = length - len(rest)
        while left:
            n = tls.recv_into(buf, min(left, len(buf)))
            if not n:
                break
            f.write(memoryview(buf)[:n])
            left -= n
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    tls.close()
    srv.close()


def client_upload(receiver, receiver_ip, src, client, flag):
    """Offers `src` to `receiver` and uploads it with `client` ("curl" or "h2load"; `flag`: --http1.1 or
    --http2) from the other namespace; seconds of the upload, whether it was stored whole, and the answer."""
    sender = rig.Sender(rig.INST_IP, alias="curl")
    name = "%s%s.bin" % (client, flag.replace("-", "_"))
    offer = os.path.join(rig.WORK, "offer.json")
    with open(offer, "wb") as f:
        f.write(sender.offer_body([("f", name, os.path.getsize(src))]))
    base = f"https://{receiver_ip}:{rig.PORT}/api/localsend/v2/"
    curl = ["ip", "netns", "exec", rig.NS_INST, "curl", "-sSk", "--noproxy", "*", flag]

    since = receiver.mark()

    def accept():
        offered = receiver.wait_event("lan://incoming", timeout=60, since=since)
        receiver.call("lan_respond", {"sessionId": offered["sessionId"], "accept": True})

    threading.Thread(target=accept, daemon=True).start()
    answer = subprocess.run(curl + ["-H", "Content-Type: application/json", "--data-binary", "@" + offer,
                                    "-w", "\n%{http_code}", base + "prepare-upload"], check=True, capture_output=True).stdout
    body, _, status = answer.rpartition(b"\n")
    if status != b"200":
        raise RuntimeError(f"offer answered {status.decode()}")
    res = json.loads(body)
    query = urllib.parse.urlencode({"sessionId": res["sessionId"], "fileId": "f", "token": res["files"]["f"]})
    start = time.monotonic()
    if client == "curl":
        code = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code} %{http_version}", "-X", "POST", "-T",
                                      src, base + "upload?" + query], check=True, capture_output=True, text=True).stdout
    else:  # nghttp2's own client, for both protocols
        out = subprocess.run(["ip", "netns", "exec", rig.NS_INST, "h2load", "-n", "1", "-c", "1", "-d", src]
                             + (["--h1"] if flag == "--http1.1" else []) + [base + "upload?" + query],
                             check=True, capture_output=True, text=True).stdout
        code = "200" if "status codes: 1 2xx" in out else out
    took = time.monotonic() - start
    got = os.path.join(receiver.data, "lan-inbox", name)
    whole = code.startswith("200") and os.path.getsize(got) == os.path.getsize(src)
    os.remove(got)
    return took, whole, code


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    args = [a for a in sys.argv[1:] if a != "--inbox-in-ram"]
    in_ram = len(args) < len(sys.argv) - 1
    rig.DRIVER = os.path.abspath(args[0])
    size = int(args[1]) if len(args) > 1 else 1024
    rounds = int(args[2]) if len(args) > 2 else 4
    rig.WORK = tempfile.mkdtemp(prefix="lan-bench-")
    rig.setup_namespaces()  # starts by clearing WORK
    os.makedirs(rig.WORK, exist_ok=True)
    # Mounted before the receiver starts, so that its mount namespace has it too.
    inbox = os.path.join(rig.WORK, "data-bench-b", "lan-inbox")
    if in_ram:
        os.makedirs(inbox)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={3 * size + 64}m", "tmpfs", inbox], check=True)
    try:
        return measure(size, rounds, inbox if in_ram else rig.WORK)
    finally:
        if in_ram:
            subprocess.run(["umount", "-l", inbox], check=True)


def measure(size, rounds, baseline_dir):
    src = os.path.join(rig.WORK, "big.bin")
    with open(src, "wb") as f:
        for _ in range(size):
            f.write(os.urandom(1 << 20))

    a = rig.Instance("bench-a")
    b = rig.Instance("bench-b", ns=rig.NS_PEER)
    try:
        a.call("lan_start")
        b_info = b.call("lan_start")
        a.wait_event("lan://peers", lambda p: any(x["id"] == b_info["fingerprint"] for x in p["peers"]), timeout=20)

        def accept():
            offer = b.wait_event("lan://incoming", timeout=60)
            b.call("lan_respond", {"sessionId": offer["sessionId"], "accept": True})

        threading.Thread(target=accept, daemon=True).start()
        start = time.monotonic()
        n = a.send("lan_send", {"peerId": b_info["fingerprint"], "files": [{"path": src, "name": "big.bin"}]})
        a.result(n, "lan_send", timeout=3600)
        lan_s = time.monotonic() - start
        got = os.path.join(b.data, "lan-inbox", "big.bin")
        same = os.path.getsize(got) == os.path.getsize(src)
        os.remove(got)
        b.wait_event("lan://incoming-clear", timeout=30)
        # The receiving server over both protocols, the same file on the same link, twice each, from
        # each client.
        uploads = {}
        for client in ("h2load", "curl"):
            for _ in range(rounds):
                for flag in ("--http1.1", "--http2"):
                    took, whole, code = client_upload(b, rig.PEER_IPS[0], src, client, flag)
                    print(f"{client} {flag} into the instance: {took:.2f} s ({size / took:.0f} MiB/s), {code}, "
                          f"whole: {whole}", flush=True)
                    uploads.setdefault((client, flag), []).append(took)
    finally:
        a.close()
        b.close()

    cert, key, _ = rig.make_cert("bench")
    out = os.path.join(baseline_dir, "baseline.bin")
    ready = threading.Event()
    t = threading.Thread(target=baseline_server, args=(rig.PEER_IPS[0], cert, key, out, ready), daemon=True)
    t.start()
    ready.wait(10)
    start = time.monotonic()
    subprocess.run(["ip", "netns", "exec", rig.NS_INST, "curl", "-sSk", "--http1.1", "-o", "/dev/null",
                    "-X", "POST", "-T", src, "-H", "Content-Type: application/octet-stream",
                    f"https://{rig.PEER_IPS[0]}:{BASE_PORT}/upload"], check=True)
    t.join()
    base_s = time.monotonic() - start
    mib = size
    print(f"lan send: {lan_s:.2f} s ({mib / lan_s:.0f} MiB/s), stored whole: {same}")
    print(f"curl baseline: {base_s:.2f} s ({mib / base_s:.0f} MiB/s)")
    print(f"ratio of throughputs (lan / baseline): {base_s / lan_s:.2f}")
    for client in ("h2load", "curl"):
        h1, h2 = uploads[client, "--http1.1"], uploads[client, "--http2"]
        print(f"ratio of throughputs into the instance with {client} (HTTP/2 / HTTP/1.1, {rounds} rounds): "
              f"best {min(h1) / min(h2):.2f}, median {statistics.median(h1) / statistics.median(h2):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
