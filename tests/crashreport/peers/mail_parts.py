#!/usr/bin/python3
"""Reads a mail file with Python's email module and prints what the tests compare:

    subject: <decoded subject>
    to: <addresses>
    body: <the text part's bytes in hexadecimal>
    attachment: <file name> <content type> <the decoded bytes in hexadecimal>
"""
import email
import email.header
import email.policy
import sys

with open(sys.argv[1], 'rb') as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
print('subject:', str(message['subject']))
print('to:', ', '.join(a.addr_spec for a in message['to'].addresses))
print('from:', ', '.join(a.addr_spec for a in message['from'].addresses) if message['from'] else '')
for part in message.walk():
    if part.is_multipart():
        continue
    if part.get_content_disposition() == 'attachment':
        print('attachment:', part.get_filename(), part.get_content_type(), part.get_payload(decode=True).hex())
    else:
        print('charset:', part.get_content_charset())
        print('body:', part.get_payload(decode=True).hex())
print('defects:', len(message.defects))
