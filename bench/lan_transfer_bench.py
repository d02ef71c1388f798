#!/usr/bin/env python3
"""LAN transfer speed, by hand (root). Two instances over a veth pair; the receiving one accepts every
offer at once. Side by side in one run:
  - small files: instance A sends one 1 KiB file, then ten, to B, end to end (the lan_send command from
    its call to its answer); floor: ten in at most 0.15 s;
  - a large file (1 GiB): A sends it to B with lan_send, and curl uploads it into B over HTTPS
    (HTTP/1.1, an offer B accepted, the same link), in turns; floor: A at 0.9 of curl or better.
With --protocols, h2load and curl then upload the file into B over HTTP/1.1 and HTTP/2 in turn and the
ratios of the two protocols are printed (curl's own HTTP/2 upload is slower than its HTTP/1.1 one,
whatever the server; h2load is nghttp2's client). On a virtual machine the page cache's first touch of
memory the host took back varies a run by up to 2x, hence the rounds and the medians; --inbox-in-ram
puts B's inbox on a tmpfs, which takes the disk out of the figures and leaves the protocols.

Usage: lan_transfer_bench.py BUILD_DIR/tests/lan_driver [size in MiB, default 1024] [rounds, default 3]
                             [--inbox-in-ram] [--protocols]
It reuses the namespaces and driver handling of the LAN rig (tests/lan/rig/rig_test.py).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lan", "rig"))
import rig_test as rig  # noqa: E402

SMALL_FLOOR_S = 0.15
LARGE_FLOOR = 0.90


def accept_every_offer(receiver, stop):
    """Answers each offer B is shown at once, as a user who said yes before it came."""
    seen = receiver.mark()
    while not stop.is_set():
        try:
            offer = receiver.wait_event("lan://incoming", timeout=0.5, since=seen)
        except AssertionError:
            continue
        seen = receiver.mark()
        receiver.call("lan_respond", {"sessionId": offer["sessionId"], "accept": True})


def lan_send(a, b, peer_id, files):
    """Seconds of one lan_send from A, the files as [(path, name)]; B's inbox emptied afterwards."""
    since = b.mark()
    start = time.monotonic()
    n = a.send("lan_send", {"peerId": peer_id, "files": [{"path": p, "name": nm} for p, nm in files]})
    a.result(n, "lan_send", timeout=3600)
    took = time.monotonic() - start
    b.wait_event("lan://incoming-clear", timeout=60, since=since)
    inbox = os.path.join(b.data, "lan-inbox")
    for name in os.listdir(inbox):
        os.remove(os.path.join(inbox, name))
    return took


def curl_upload(receiver, receiver_ip, src, flag, client="curl"):
    """Offers `src` to B and uploads it with `client` ("curl" or "h2load"; `flag`: --http1.1 or --http2)
    from A's namespace; seconds of the upload, whether it was stored whole, and the answer."""
    sender = rig.Sender(rig.INST_IP, alias=client)
    name = "%s%s.bin" % (client, flag.replace("-", "_"))
    offer = os.path.join(rig.WORK, "offer.json")
    with open(offer, "wb") as f:
        f.write(sender.offer_body([("f", name, os.path.getsize(src))]))
    base = f"https://{receiver_ip}:{rig.PORT}/api/localsend/v2/"
    curl = ["ip", "netns", "exec", rig.NS_INST, "curl", "-sSk", "--noproxy", "*", flag]
    since = receiver.mark()
    answer = subprocess.run(curl + ["-H", "Content-Type: application/json", "--data-binary", "@" + offer,
                                    "-w", "\n%{http_code}", base + "prepare-upload"], check=True,
                            capture_output=True).stdout
    body, _, status = answer.rpartition(b"\n")
    if status != b"200":
        raise RuntimeError(f"offer answered {status.decode()}")
    res = json.loads(body)
    query = urllib.parse.urlencode({"sessionId": res["sessionId"], "fileId": "f", "token": res["files"]["f"]})
    start = time.monotonic()
    if client == "curl":
        code = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code} %{http_version}", "-X", "POST", "-T",
                                      src, base + "upload?" + query], check=True, capture_output=True,
                              text=True).stdout
    else:
        out = subprocess.run(["ip", "netns", "exec", rig.NS_INST, "h2load", "-n", "1", "-c", "1", "-d", src]
                             + (["--h1"] if flag == "--http1.1" else []) + [base + "upload?" + query],
                             check=True, capture_output=True, text=True).stdout
        code = "200" if "status codes: 1 2xx" in out else out
    took = time.monotonic() - start
    receiver.wait_event("lan://incoming-clear", timeout=60, since=since)
    got = os.path.join(receiver.data, "lan-inbox", name)
    whole = code.startswith("200") and os.path.getsize(got) == os.path.getsize(src)
    os.remove(got)
    return took, whole, code


def median_and_best(xs):
    return statistics.median(xs), min(xs)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rig.DRIVER = os.path.abspath(args[0])
    size = int(args[1]) if len(args) > 1 else 1024
    rounds = int(args[2]) if len(args) > 2 else 3
    rig.WORK = tempfile.mkdtemp(prefix="lan-bench-")
    rig.setup_namespaces()  # starts by clearing WORK
    os.makedirs(rig.WORK, exist_ok=True)
    # Mounted before the receiver starts, so that its mount namespace has it too.
    inbox = os.path.join(rig.WORK, "data-bench-b", "lan-inbox")
    if "--inbox-in-ram" in flags:
        os.makedirs(inbox)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={2 * size + 64}m", "tmpfs", inbox], check=True)
    try:
        return measure(size, rounds, "--protocols" in flags)
    finally:
        if "--inbox-in-ram" in flags:
            subprocess.run(["umount", "-l", inbox], check=True)


def measure(size, rounds, protocols):
    src = os.path.join(rig.WORK, "big.bin")
    with open(src, "wb") as f:
        for _ in range(size):
            f.write(os.urandom(1 << 20))
    small = []
    for i in range(10):
        path = os.path.join(rig.WORK, "small-%d.txt" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(1024))
        small.append((path, "第%02d.txt" % (i + 1)))

    a = rig.Instance("bench-a")
    b = rig.Instance("bench-b", ns=rig.NS_PEER)
    stop = threading.Event()
    try:
        a.call("lan_start")
        b_info = b.call("lan_start")
        peer = b_info["fingerprint"]
        a.wait_event("lan://peers", lambda p: any(x["id"] == peer for x in p["peers"]), timeout=20)
        threading.Thread(target=accept_every_offer, args=(b, stop), daemon=True).start()

        one, ten = [], []
        for _ in range(max(rounds, 5)):
            one.append(lan_send(a, b, peer, small[:1]))
            ten.append(lan_send(a, b, peer, small))
        lan_s, curl_s = [], []

        def by_lan_send():
            lan_s.append(lan_send(a, b, peer, [(src, "big.bin")]))

        def by_curl():
            took, whole, code = curl_upload(b, rig.PEER_IPS[0], src, "--http1.1")
            if not whole:
                raise RuntimeError(f"curl's upload was not stored whole: {code}")
            curl_s.append(took)

        for i in range(rounds):
            # Each starts with nothing of the last still going to disk, and the two take turns at
            # going first: a transfer that met the writeback of the one before ran up to 30 % slower.
            for run in (by_lan_send, by_curl) if i % 2 == 0 else (by_curl, by_lan_send):
                os.sync()
                run()
            print(f"  {size} MiB: lan_send {size / lan_s[-1]:.0f} MiB/s, curl {size / curl_s[-1]:.0f} MiB/s", flush=True)

        uploads = {}
        if protocols:
            for client in ("h2load", "curl"):
                for _ in range(rounds):
                    for flag in ("--http1.1", "--http2"):
                        took, whole, code = curl_upload(b, rig.PEER_IPS[0], src, flag, client)
                        print(f"  {client} {flag} into B: {took:.2f} s ({size / took:.0f} MiB/s), {code}, "
                              f"whole: {whole}", flush=True)
                        uploads.setdefault((client, flag), []).append(took)
    finally:
        stop.set()
        a.close()
        b.close()

    m1, b1 = median_and_best(one)
    m10, b10 = median_and_best(ten)
    print(f"one 1 KiB file:   median {m1 * 1000:.0f} ms, best {b1 * 1000:.0f} ms")
    print(f"ten 1 KiB files:  median {m10 * 1000:.0f} ms, best {b10 * 1000:.0f} ms"
          f"   (floor: at most {SMALL_FLOOR_S * 1000:.0f} ms)")
    ml, _ = median_and_best(lan_s)
    mc, _ = median_and_best(curl_s)
    print(f"{size} MiB, lan_send: median {size / ml:.0f} MiB/s; curl into the same receiver: median "
          f"{size / mc:.0f} MiB/s")
    print(f"ratio of throughputs (lan_send / curl, medians): {mc / ml:.2f}   (floor: at least {LARGE_FLOOR:.2f})")
    for client in ("h2load", "curl") if protocols else ():
        h1, h2 = uploads[client, "--http1.1"], uploads[client, "--http2"]
        print(f"ratio of throughputs into B with {client} (HTTP/2 / HTTP/1.1, {rounds} rounds): "
              f"best {min(h1) / min(h2):.2f}, median {statistics.median(h1) / statistics.median(h2):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
