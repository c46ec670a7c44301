#!/usr/bin/python3
"""DNS responders on loopback addresses for the crash reporter's MX lookup.

    dns_peer.py MODE

Binds UDP on 127.0.0.1 at a free port (and, in the walk mode, 127.0.0.2 at the same port) and
prints "PORT n". Modes:
  zone   MX records of example.test (two, names compressed) and x.example.test; the four-label
         w.x.example.test has none.
  spoof  before the true answer, one from another source port and one with another id.
  loop   the MX record's name is a compression pointer to itself.
  walk   127.0.0.1 plays a root server that refers example.test to ns.example.test
         (127.0.0.2), which answers NS and MX queries for it.
"""
import socket
import struct
import sys
import threading
import time

from dnslib import A, DNSRecord, MX, NS, QTYPE, RR

from peer_common import end_with_parent

ZONE = {
    'example.test.': ['mx1.example.test.', 'mx2.example.test.'],
    'x.example.test.': ['mx.x.example.test.'],
}


def mx_reply(query, names):
    reply = query.reply()
    for preference, name in enumerate(names):
        reply.add_answer(RR(query.q.qname, QTYPE.MX, rdata=MX(name, 10 * (preference + 1))))
    return reply


def zone_answer(query):
    return mx_reply(query, ZONE.get(str(query.q.qname), [])).pack()


def loop_answer(query):
    packed = query.reply().pack()
    header = bytearray(packed[:12])
    header[7] = 1  # one answer
    body = packed[12:]
    offset = len(packed) + 14  # the exchange: after name ptr 2, type 2, class 2, ttl 4, rdlen 2, pref 2
    answer = struct.pack('!HHHIHH', 0xC00C, 15, 1, 60, 4, 10) + struct.pack('!H', 0xC000 | offset)
    return bytes(header) + body + answer


def walk_answer(query, is_root):
    reply = query.reply()
    qname = str(query.q.qname)
    if not qname.endswith('example.test.'):
        reply.header.rcode = 3
        return reply.pack()
    if is_root:
        reply.header.aa = 0
        reply.add_auth(RR('example.test.', QTYPE.NS, rdata=NS('ns.example.test.')))
        reply.add_ar(RR('ns.example.test.', QTYPE.A, rdata=A('127.0.0.2')))
    elif query.q.qtype == QTYPE.NS:
        reply.add_answer(RR('example.test.', QTYPE.NS, rdata=NS('ns.example.test.')))
        reply.add_ar(RR('ns.example.test.', QTYPE.A, rdata=A('127.0.0.2')))
    elif query.q.qtype == QTYPE.MX and qname == 'example.test.':
        reply = mx_reply(query, ['mail.example.test.'])
    return reply.pack()


def serve(sock, mode, is_root=True):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(('127.0.0.1', 0))
    while True:
        data, sender = sock.recvfrom(512)
        try:
            query = DNSRecord.parse(data)
        except Exception:
            continue
        if mode == 'walk':
            sock.sendto(walk_answer(query, is_root), sender)
        elif mode == 'loop':
            sock.sendto(loop_answer(query), sender)
        elif mode == 'spoof':
            other.sendto(mx_reply(query, ['evil-port.example.test.']).pack(), sender)
            wrong = mx_reply(query, ['evil-id.example.test.'])
            wrong.header.id = (query.header.id + 1) & 0xFFFF
            sock.sendto(wrong.pack(), sender)
            time.sleep(0.05)
            sock.sendto(zone_answer(query), sender)
        else:
            sock.sendto(zone_answer(query), sender)


def main():
    end_with_parent()
    mode = sys.argv[1]
    while True:
        first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        first.bind(('127.0.0.1', 0))
        port = first.getsockname()[1]
        if mode != 'walk':
            break
        second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            second.bind(('127.0.0.2', port))
        except OSError:
            first.close()
            continue
        threading.Thread(target=serve, args=(second, mode, False), daemon=True).start()
        break
    print('PORT', port, flush=True)
    serve(first, mode)


if __name__ == '__main__':
    main()
