#!/usr/bin/python3
"""A mail or upload server on 127.0.0.1 that fails in one way, for the crash reporter's tests.

    failing_peer.py MODE

MODE: smtp-close-after-ehlo, smtp-garbage, smtp-554-on-data, smtp-421-greeting, smtp-silent,
smtp-trickle, http-500, http-silent, http-trickle. Prints "PORT n"; runs until SIGTERM. The
silent modes take the connection and the request and never answer. The trickle modes answer
as a server would begin to (a greeting, a "200" status line) and then go on with one more byte
of the same answer every 0.2 s, never ending it; after TRICKLE_LIMIT seconds they close the
connection (only a client without a bound of its own waits that long).
"""
import socket
import sys
import threading
import time

from peer_common import end_with_parent


def lines(conn):
    reader = conn.makefile('rb')
    for line in reader:
        yield line.rstrip(b'\r\n').decode('latin-1')


TRICKLE_LIMIT = 90


def trickle(conn, head, byte):
    conn.sendall(head)
    end = time.monotonic() + TRICKLE_LIMIT
    while time.monotonic() < end:
        conn.sendall(byte)
        time.sleep(0.2)


def smtp(conn, mode):
    if mode == 'smtp-trickle':
        # A greeting of continuation lines that never reaches its last line.
        trickle(conn, b'220-slow peer\r\n220-', b'x')
        return
    if mode == 'smtp-silent':
        conn.makefile('rb').read()
        return
    if mode == 'smtp-421-greeting':
        conn.sendall(b'421 too busy, try later\r\n')
        return
    conn.sendall(b'220 failing peer ready\r\n')
    in_data = False
    for line in lines(conn):
        if mode == 'smtp-close-after-ehlo':
            return
        if mode == 'smtp-garbage':
            conn.sendall(b'\x00\xffthis is no answer at all\r\n')
            continue
        if in_data:
            if line == '.':
                in_data = False
                conn.sendall(b'250 taken\r\n')
            continue
        verb = line.split(' ')[0].upper()
        if verb == 'DATA':
            conn.sendall(b'554 refused: no mail from you\r\n')
        elif verb == 'QUIT':
            conn.sendall(b'221 bye\r\n')
            return
        else:
            conn.sendall(b'250 ok\r\n')


def http(conn, mode):
    reader = conn.makefile('rb')
    length = 0
    for raw in reader:
        line = raw.rstrip(b'\r\n')
        if not line:
            break
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value.strip())
    reader.read(length)
    if mode == 'http-trickle':
        # A header line that never ends.
        trickle(conn, b'HTTP/1.1 200 OK\r\nX-Slow: ', b'x')
        return
    if mode == 'http-silent':
        reader.read()
        return
    conn.sendall(b'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')


def serve(conn, mode):
    try:
        (smtp if mode.startswith('smtp') else http)(conn, mode)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    end_with_parent()
    mode = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(8)
    print('PORT %d' % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == '__main__':
    main()
