#!/usr/bin/python3
"""A scripted mail server on 127.0.0.1: answers as told, so that the client's reading of
unusual answers can be tested.

    scripted_smtp_peer.py LOG [--ehlo REPLY] [--split] [--silent] [--bind ADDRESS]

REPLY is the whole EHLO answer with "|" for line ends ("502 no" rejects EHLO; HELO is then
taken). --split sends every answer in pieces of a few bytes with pauses between them.
--silent accepts connections and never answers. Every command line received is appended to
LOG (the mail's lines as "DATA n" with their count). Listens on 127.0.0.1 or the --bind
address. Prints "PORT n"; runs until SIGTERM.
"""
import argparse
import socket
import threading
import time

from peer_common import end_with_parent


def send(conn, text, split):
    data = text.replace('|', '\r\n').encode() + b'\r\n'
    if not split:
        conn.sendall(data)
        return
    for i in range(0, len(data), 3):
        conn.sendall(data[i:i + 3])
        time.sleep(0.02)


def serve(conn, args):
    log = open(args.log, 'a', buffering=1)
    reader = conn.makefile('rb')
    if args.silent:
        reader.read()
        return
    send(conn, '220 scripted peer ready', args.split)
    in_data = False
    data_lines = 0
    auth_lines = 0  # the account and the password still to come after AUTH LOGIN
    for raw in reader:
        line = raw.decode('utf-8', 'replace').rstrip('\r\n')
        if in_data:
            if line == '.':
                in_data = False
                log.write('DATA %d\n' % data_lines)
                send(conn, '250 queued', args.split)
            else:
                data_lines += 1
            continue
        log.write(line + '\n')
        if auth_lines:
            auth_lines -= 1
            send(conn, '334 UGFzc3dvcmQ6' if auth_lines else '235 ok', args.split)
            continue
        verb = line.split(' ')[0].upper()
        if verb == 'EHLO':
            send(conn, args.ehlo, args.split)
        elif verb == 'HELO':
            send(conn, '250 hello', args.split)
        elif line.upper() == 'AUTH LOGIN':
            auth_lines = 2
            send(conn, '334 VXNlcm5hbWU6', args.split)
        elif verb in ('MAIL', 'RCPT', 'RSET'):
            send(conn, '250 ok', args.split)
        elif verb == 'DATA':
            in_data = True
            send(conn, '354 go ahead', args.split)
        elif verb == 'QUIT':
            send(conn, '221 bye', args.split)
            break
        else:
            send(conn, '500 what', args.split)
    conn.close()


def main():
    end_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument('log')
    parser.add_argument('--ehlo', default='250-peer|250 8BITMIME')
    parser.add_argument('--split', action='store_true')
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--bind', default='127.0.0.1')
    args = parser.parse_args()
    listener = socket.socket()
    listener.bind((args.bind, 0))
    listener.listen(4)
    print('PORT', listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == '__main__':
    main()
