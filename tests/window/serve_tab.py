#!/usr/bin/env python3
"""A tab of `lumavesta serve` as far as the bridge goes, for the window smoke test.

Usage: serve_tab.py URL STORE_FILE
Trades the printed URL's token for the cookie, opens the bridge as a page does and
reads the store file STORE_FILE, then prints every message it gets as a line of
compact JSON, keys sorted. Told
{"t":"taken"}, it lets go as a page does (closes its connection) and ends with 0.
"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.parse

url, store = sys.argv[1], sys.argv[2]
parts = urllib.parse.urlsplit(url)
host = f'{parts.hostname}:{parts.port}'


def connect():
    s = socket.create_connection((parts.hostname, parts.port), timeout=60)
    return s


def read_head(s):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit('serve closed the connection')
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    return head.decode('latin-1'), rest


s = connect()
s.sendall(f'GET /?{parts.query} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n'.encode())
head, _ = read_head(s)
s.close()
cookie = next(line.split(':', 1)[1].strip().split(';', 1)[0]
              for line in head.split('\r\n') if line.lower().startswith('set-cookie:'))

s = connect()
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f'GET /__bridge?page={os.urandom(12).hex()} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n'
           f'Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n'
           f'Origin: http://{host}\r\nCookie: {cookie}\r\n\r\n').encode())
head, buffered = read_head(s)
if ' 101 ' not in head.split('\r\n', 1)[0]:
    raise SystemExit(f'no bridge: {head.splitlines()[0]}')


def send_text(text):
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    header = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack('>H', n))
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_exact(n):
    global buffered
    while len(buffered) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit('the bridge closed')
        buffered += chunk
    out, buffered = buffered[:n], buffered[n:]
    return out


def next_message():
    b0, b1 = read_exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack('>H', read_exact(2))[0]
    elif n == 127:
        n = struct.unpack('>Q', read_exact(8))[0]
    payload = read_exact(n)
    return b0 & 0x0F, payload


send_text(json.dumps({'t': 'invoke', 'id': 1, 'cmd': 'read_data_json', 'args': {'fileName': store}}))
while True:
    op, payload = next_message()
    if op == 8:
        raise SystemExit('the bridge was closed before this tab was told')
    if op != 1:
        continue
    message = json.loads(payload)
    print(json.dumps(message, ensure_ascii=False, separators=(',', ':'), sort_keys=True), flush=True)
    if message.get('t') == 'taken':
        s.close()
        break
