#!/usr/bin/env python3
"""LAN transfer throughput, by hand (root): one instance sends a 1 GiB file to another over a veth pair,
then curl uploads the same file over HTTPS on the same veth to a small Python server that streams the
body to disk (the baseline). Prints both times and the ratio of throughputs.

Usage: lan_transfer_bench.py BUILD_DIR/tests/lan_driver [size in MiB, default 1024]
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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    rig.DRIVER = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rig.WORK = tempfile.mkdtemp(prefix="lan-bench-")
    rig.setup_namespaces()  # starts by clearing WORK
    os.makedirs(rig.WORK, exist_ok=True)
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
    finally:
        a.close()
        b.close()

    cert, key, _ = rig.make_cert("bench")
    out = os.path.join(rig.WORK, "baseline.bin")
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
