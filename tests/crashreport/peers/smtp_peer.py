#!/usr/bin/python3
"""A mail server on 127.0.0.1 for the crash reporter's SMTP tests.

    smtp_peer.py OUTDIR [--login USER:PASSWORD] [--reject ADDRESS]...

Binds a free port and prints "PORT n". Each mail taken is written to OUTDIR/mail-N.eml (the
bytes after the server undid the dot-stuffing) with OUTDIR/mail-N.json (sender, recipients,
the login used). Runs until SIGTERM.
"""
import argparse
import asyncio
import json
import os
import logging
import signal

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from peer_common import end_with_parent


class Handler:
    def __init__(self, outdir, rejected):
        self.outdir = outdir
        self.rejected = set(rejected)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.rejected:
            return '550 5.1.1 no such user'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, 'mail-%d' % self.count)
        with open(base + '.eml', 'wb') as f:
            f.write(envelope.original_content or envelope.content)
        login = session.auth_data.decode() if isinstance(session.auth_data, bytes) else None
        with open(base + '.json', 'w') as f:
            json.dump({'from': envelope.mail_from, 'to': envelope.rcpt_tos, 'login': login}, f)
        return '250 OK queued'


def main():
    end_with_parent()
    # aiosmtpd logs a warning about its own use of a deprecated session field at every login.
    logging.getLogger('mail.log').setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument('outdir')
    parser.add_argument('--login')
    parser.add_argument('--reject', action='append', default=[])
    args = parser.parse_args()
    user, password = (args.login.split(':', 1) if args.login else (None, None))

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword) or user is None:
            return AuthResult(success=False, handled=False)
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok, auth_data=auth_data.login if ok else None)

    handler = Handler(args.outdir, args.reject)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname='peer', decode_data=False, authenticator=authenticator,
                    auth_require_tls=False, auth_required=False)

    server = loop.run_until_complete(loop.create_server(factory, '127.0.0.1', 0))
    print('PORT', server.sockets[0].getsockname()[1], flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == '__main__':
    main()
