#!/usr/bin/python3
"""A local SMTP sink for the mail tests, on aiosmtpd.

Every accepted message is saved in --dir as <n>.eml (as received) and <n>.json (the envelope,
whether the session ran under TLS, the login used, and the message as Python's e-mail parser reads
it: headers decoded, each part's content decoded, attachments saved as <n>-<filename>). A refused
attempt is appended to refused.log. --refuse takes reply codes answered, in turn, at the end of the
data of the first messages (451,451 refuses two attempts and accepts the third). --cert and --key
turn on STARTTLS (required), or with --smtps TLS from the first byte. The file ready
appears in --dir once the sink listens.
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

REPLIES = {
    451: "451 4.3.0 Try again later",
    550: "550 5.1.1 Mailbox unavailable",
    554: "554 5.7.1 Message refused",
}


def describe(msg, number, directory):
    headers = [[k, str(v)] for k, v in msg.items()]
    raw_headers = [[k, v] for k, v in msg.raw_items()]
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            parts.append({"content_type": part.get_content_type(), "multipart": True})
            continue
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding", ""),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
        }
        if part.get_content_maintype() == "text":
            entry["text"] = part.get_content()
        else:
            data = part.get_payload(decode=True) or b""
            name = "%d-%s" % (number, os.path.basename(part.get_filename() or "part.bin"))
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
            entry["saved_as"] = name
            entry["size"] = len(data)
        parts.append(entry)
    return {"headers": headers, "raw_headers": raw_headers, "parts": parts,
            "defects": [str(d) for d in msg.defects]}


class Handler:
    def __init__(self, directory, refusals):
        self.directory = directory
        self.refusals = refusals
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            if self.refusals:
                code = self.refusals.pop(0)
                with open(os.path.join(self.directory, "refused.log"), "a") as f:
                    f.write("%d %s\n" % (code, ",".join(envelope.rcpt_tos)))
                return REPLIES[code]
            self.count += 1
            number = self.count
        data = envelope.original_content or envelope.content
        with open(os.path.join(self.directory, "%d.eml" % number), "wb") as f:
            f.write(data)
        msg = email.message_from_bytes(data, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None
            or server.transport.get_extra_info("sslcontext") is not None,
            "login": getattr(session, "signed_in_as", None),
        }
        record.update(describe(msg, number, self.directory))
        tmp = os.path.join(self.directory, ".%d.json" % number)
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(self.directory, "%d.json" % number))
        return "250 2.0.0 Accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--refuse", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--smtps", action="store_true", help="TLS from the first byte")
    parser.add_argument("--auth", default="", help="user:password the sink accepts")
    args = parser.parse_args()

    refusals = [int(c) for c in args.refuse.split(",") if c]
    kwargs = {}
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        if args.smtps:
            kwargs.update(ssl_context=context)
        else:
            kwargs.update(tls_context=context, require_starttls=True)
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            if ok:
                session.signed_in_as = auth_data.login.decode()
            return AuthResult(success=ok)

        # aiosmtpd tells only STARTTLS apart as TLS: with --smtps every connection is TLS already.
        kwargs.update(authenticator=authenticate, auth_require_tls=not args.smtps)
    controller = Controller(Handler(args.dir, refusals), hostname="127.0.0.1", port=args.port,
                            **kwargs)
    controller.start()
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write("ready\n")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
