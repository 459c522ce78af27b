#!/usr/bin/python3
# smtpserver.py - a real SMTP server for the mail tests (Debian's aiosmtpd).
#
# Usage: /usr/bin/python3 smtpserver.py DIR
# Listens on 127.0.0.1 on a port the system picks and writes it to
# DIR/smtp.port once it accepts connections. Offers AUTH LOGIN and PLAIN
# (aiosmtpd's own) and CRAM-MD5 (below, checked with hmac), without TLS.
#
# Each connection reads DIR/smtp.json (when present):
#   users   {"name": "password"}     accounts for every mechanism
#   ehlo    ["250-AUTH ...", ...]    lines after the first EHLO line, in
#                                    place of aiosmtpd's own
#   faults  {"greeting"|"EHLO"|"HELO"|"RSET"|"AUTH"|"MAIL"|"RCPT"|"DATA"|
#            "END"|"QUIT": reply}    the reply is sent instead of the
#                                    normal one ("END" answers the message
#                                    after DATA); "close" drops the
#                                    connection instead
#   challenge  text                  a LOGIN user-name challenge in place
#                                    of "Username:"
#
# Every mail received is written to DIR/mail-N (N from 1, the directory
# appears whole, by rename):
#   envelope.txt  "from A", "to A" per recipient, "auth MECH USER" or
#                 "auth none", "hello EHLO|HELO HOST"
#   raw.eml       the message as received (dot-stuffing undone)
#   headers.txt   "Name: value" per header, values decoded (UTF-8)
#   parts.txt     per leaf part "K type=T charset=C cte=E filename=F"
#   part-K.txt    text parts: the decoded text (UTF-8)
#   part-K.bin    every part: the decoded payload bytes
# DIR/events.txt gets one line per connection, authentication and fault.
import asyncio
import email
import email.policy
import hmac
import json
import os
import signal
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING

DIR = sys.argv[1]
# aiosmtpd itself still sets the deprecated login_data.
warnings.filterwarnings("ignore", message="Session.login_data")


def load_config():
    try:
        with open(os.path.join(DIR, "smtp.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def event(text):
    with open(os.path.join(DIR, "events.txt"), "a", encoding="utf-8") as f:
        f.write(text + "\n")


def check_login(cfg, mechanism, login, password):
    users = cfg.get("users", {})
    name = login.decode("latin-1")
    ok = name in users and users[name].encode("latin-1") == password
    event(f"auth {mechanism} {'ok' if ok else 'refused'} {name}")
    return ok


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        session.hello = "EHLO"
        lines = server.cfg.get("ehlo")
        if lines is None:
            return responses
        return [responses[0]] + lines

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        session.hello = "HELO"
        return "250 " + server.hostname

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{time.time_ns()}@t52.test>".encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.partition(b" ")
        password = server.cfg.get("users", {}).get(user.decode("latin-1"))
        ok = password is not None and hmac.compare_digest(
            hmac.new(password.encode("latin-1"), challenge, "md5").hexdigest().encode(), digest)
        event(f"auth CRAM-MD5 {'ok' if ok else 'refused'} {user.decode('latin-1')}")
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=LoginPassword(user, b""))

    async def handle_DATA(self, server, session, envelope):
        fault = server.cfg.get("faults", {}).get("END")
        if fault is not None:
            event("fault END")
            if fault == "close":
                server.transport.close()
                return "421 closing"
            return fault
        self.count += 1
        save_mail(self.count, session, envelope)
        return "250 OK queued"


def save_mail(n, session, envelope):
    final = os.path.join(DIR, f"mail-{n}")
    tmp = final + ".tmp"
    os.makedirs(tmp)

    def write(name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(os.path.join(tmp, name), mode, **({} if mode == "wb" else {"encoding": "utf-8"})) as f:
            f.write(data)

    login = getattr(session.auth_data, "login", None)
    env = [f"from {envelope.mail_from}"] + [f"to {r}" for r in envelope.rcpt_tos]
    env.append(f"auth {session.mechanism} {login.decode('latin-1')}" if login else "auth none")
    env.append(f"hello {getattr(session, 'hello', '?')} {session.host_name}")
    write("envelope.txt", "\n".join(env) + "\n")
    raw = envelope.original_content
    write("raw.eml", raw)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    write("headers.txt", "".join(f"{k}: {v}\n" for k, v in msg.items()))
    parts = []
    for k, part in enumerate(p for p in msg.walk() if not p.is_multipart()):
        parts.append(f"{k} type={part.get_content_type()} charset={part.get_content_charset()} "
                     f"cte={part.get('Content-Transfer-Encoding')} filename={part.get_filename()}")
        write(f"part-{k}.bin", part.get_payload(decode=True) or b"")
        if part.get_content_maintype() == "text" and part.get_filename() is None:
            write(f"part-{k}.txt", part.get_content())
    write("parts.txt", "\n".join(parts) + "\n")
    os.rename(tmp, final)


class FaultSMTP(SMTP):
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"

    def connection_made(self, transport):
        self.cfg = load_config()
        self.greeted = False
        if "challenge" in self.cfg:
            self.AuthLoginUsernameChallenge = self.cfg["challenge"]
        event("connect")
        super().connection_made(transport)

    async def push(self, status):
        if not self.greeted:
            self.greeted = True
            fault = self.cfg.get("faults", {}).get("greeting")
            if fault is not None:
                event("fault greeting")
                if fault == "close":
                    self.transport.close()
                    return
                status = fault
        await super().push(status)

    async def inject(self, command):
        fault = self.cfg.get("faults", {}).get(command)
        if fault is None:
            return False
        event(f"fault {command}")
        if fault == "close":
            self.transport.close()
        else:
            await self.push(fault)
        return True

    async def smtp_EHLO(self, arg):
        if not await self.inject("EHLO"):
            await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        if not await self.inject("HELO"):
            await super().smtp_HELO(arg)

    async def smtp_RSET(self, arg):
        if not await self.inject("RSET"):
            await super().smtp_RSET(arg)

    async def smtp_AUTH(self, arg):
        self.session.mechanism = (arg or "").split(" ")[0]
        if not await self.inject("AUTH"):
            await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        if not await self.inject("MAIL"):
            await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        if not await self.inject("RCPT"):
            await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        if not await self.inject("DATA"):
            await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        event("quit")
        if not await self.inject("QUIT"):
            await super().smtp_QUIT(arg)


async def main():
    handler = Handler()
    loop = asyncio.get_running_loop()

    def authenticator(server, session, envelope, mechanism, data):
        ok = check_login(server.cfg, mechanism, data.login, data.password)
        return AuthResult(success=ok, handled=False, auth_data=data if ok else None)

    server = await loop.create_server(
        lambda: FaultSMTP(handler, hostname="smtp.t52.test", auth_require_tls=False,
                          authenticator=authenticator, timeout=60),
        host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(DIR, "smtp.port.tmp"), "w") as f:
        f.write(f"{port}\n")
    os.rename(os.path.join(DIR, "smtp.port.tmp"), os.path.join(DIR, "smtp.port"))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    parent = os.getppid()

    async def watch_parent():   # a test program that died leaves no server behind
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        stop.set()

    watcher = asyncio.ensure_future(watch_parent())
    await stop.wait()
    watcher.cancel()
    server.close()


asyncio.run(main())
