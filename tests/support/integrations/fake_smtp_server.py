"""A throwaway SMTP server for the tests of notification e-mail, on a loopback port.

Started by FakeSmtpServer (fake_smtp_server.hpp) with Debian's python3 and its aiosmtpd. It
prints "listening on <port>" once it accepts connections, appends one JSON line per event to the
record file (connections, authentication attempts, messages) and ends on SIGTERM or when the
test process that started it is gone.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import signal
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# Authentication over implicit TLS is not known to aiosmtpd as TLS; it warns about it.
warnings.simplefilter("ignore")


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--tls", choices=["starttls", "implicit", "none"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--login-only", action="store_true")
    parser.add_argument("--refuse-auth", action="store_true")
    parser.add_argument("--refuse-recipient", action="append", default=[])
    parser.add_argument("--refuse-message", action="store_true")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--parent-pid", type=int, required=True)
    return parser.parse_args()


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, event):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(event) + "\n")


def decoded_view(content):
    """What a mail reader makes of the message: decoded subject, sender, body and defects."""
    message = email.message_from_bytes(content, policy=email.policy.default)
    payload = message.get_payload(decode=True) or b""
    return {
        "subject": str(message.get("Subject", "")),
        "from_name": message["From"].addresses[0].display_name if message["From"] else "",
        "from_address": message["From"].addresses[0].addr_spec if message["From"] else "",
        "body": payload.decode("utf-8", errors="replace"),
        "defects": [type(d).__name__ for d in message.defects],
    }


class Handler:
    def __init__(self, args, recorder, implicit_tls):
        self.args = args
        self.recorder = recorder
        self.implicit_tls = implicit_tls

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse_recipient:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.refuse_message:
            return "554 5.6.0 Message refused"
        content = envelope.original_content or envelope.content
        self.recorder.write({
            "event": "message",
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": base64.b64encode(content).decode("ascii"),
            "auth_mechanism": getattr(session, "auth_mechanism", ""),
            "tls": self.implicit_tls or session.ssl is not None,
            "decoded": decoded_view(content),
        })
        return "250 OK queued"


def make_authenticator(args, recorder):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", errors="replace")
        password = auth_data.password.decode("utf-8", errors="replace")
        accepted = (not args.refuse_auth and login == args.user and password == args.password)
        recorder.write({"event": "auth", "mechanism": mechanism, "login": login,
                        "password": password, "accepted": accepted})
        if accepted:
            session.auth_mechanism = mechanism
        return AuthResult(success=accepted, handled=False)
    return authenticate


class RecordingSMTP(SMTP):
    def __init__(self, *a, recorder, **kw):
        super().__init__(*a, **kw)
        self.recorder = recorder

    def connection_made(self, transport):
        if self.transport is None:
            self.recorder.write({"event": "connection"})
        super().connection_made(transport)


async def stall(reader, writer, recorder):
    # Accepts and then says nothing: no greeting, no TLS handshake.
    recorder.write({"event": "connection"})
    try:
        while await reader.read(4096):
            pass
    finally:
        writer.close()


async def watch_parent(parent_pid, stop):
    # A test that crashed or was killed sends no SIGTERM: end with it rather than linger.
    while os.getppid() == parent_pid:
        await asyncio.sleep(0.5)
    stop.set()


async def main():
    args = parse_args()
    recorder = Recorder(args.record)
    loop = asyncio.get_running_loop()
    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    implicit = args.tls == "implicit"

    if args.stall:
        server = await asyncio.start_server(
            lambda r, w: stall(r, w, recorder), host="127.0.0.1", port=0)
    else:
        handler = Handler(args, recorder, implicit)

        def factory():
            return RecordingSMTP(
                handler,
                recorder=recorder,
                hostname="localhost",
                tls_context=context if args.tls == "starttls" else None,
                require_starttls=args.tls == "starttls",
                auth_required=True,
                auth_require_tls=not implicit,
                authenticator=make_authenticator(args, recorder),
                auth_exclude_mechanism=["PLAIN"] if args.login_only else None,
                loop=loop,
            )

        server = await loop.create_server(
            factory, host="127.0.0.1", port=0, ssl=context if implicit else None)

    port = server.sockets[0].getsockname()[1]
    print(f"listening on {port}", flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    watch = asyncio.create_task(watch_parent(args.parent_pid, stop))
    await stop.wait()
    watch.cancel()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
