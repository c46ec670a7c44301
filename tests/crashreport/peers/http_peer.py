#!/usr/bin/python3
"""An upload receiver on 127.0.0.1 for the crash reporter's HTTP tests.

    http_peer.py OUTDIR [--answer 200|302|continue] [--location URL] [--bind ADDRESS]
                        [--tls CERT KEY]

Prints "PORT n". Each POST is written to OUTDIR/request-N.head (request line and header
lines) and OUTDIR/request-N.body (the body bytes received, as many as Content-Length says);
the answer is 200, 302 with the Location given, or "100 Continue" followed by 200. Runs until
SIGTERM. With --tls it speaks https only, with that certificate and key (PEM files).
"""
import argparse
import http.server
import os
import ssl

from peer_common import end_with_parent


def main():
    end_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument('outdir')
    parser.add_argument('--answer', default='200')
    parser.add_argument('--location', default='')
    parser.add_argument('--bind', default='127.0.0.1')
    parser.add_argument('--tls', nargs=2, metavar=('CERT', 'KEY'))
    args = parser.parse_args()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *a):
            pass

        def do_POST(self):
            count[0] += 1
            base = os.path.join(args.outdir, 'request-%d' % count[0])
            if args.answer == 'continue':
                self.wfile.write(b'HTTP/1.1 100 Continue\r\n\r\n')
                self.wfile.flush()
            length = int(self.headers.get('Content-Length', '0'))
            body = self.rfile.read(length)
            with open(base + '.head', 'w') as f:
                f.write(self.requestline + '\n' + str(self.headers))
            with open(base + '.body', 'wb') as f:
                f.write(body)
            if args.answer == '302':
                self.send_response(302)
                self.send_header('Location', args.location)
            else:
                self.send_response(200)
            self.send_header('Content-Length', '0')
            self.send_header('Connection', 'close')
            self.end_headers()

    server = http.server.HTTPServer((args.bind, 0), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.handle_error = lambda *a: None  # a client that refuses the certificate
    print('PORT', server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
