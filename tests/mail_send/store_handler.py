"""aiosmtpd handlers for the client tests: every accepted message is written to
SPOOL/NNNNNN.eml exactly as received (CR LF kept, dot-unstuffed) with its envelope in
NNNNNN.env. Plain7 announces no 8BITMIME (a 7-bit server)."""
import itertools, os


class Store:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.counter = itertools.count(1)

    async def handle_DATA(self, server, session, envelope):
        base = os.path.join(self.dir, f"{next(self.counter):06d}")
        with open(base + ".env", "w") as f:
            f.write(f"HELO {session.host_name}\n")
            f.write(f"MAIL FROM:{envelope.mail_from} {' '.join(envelope.mail_options)}\n")
            for r in envelope.rcpt_tos:
                f.write(f"RCPT TO:{r}\n")
        with open(base + ".part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")   # the test sees whole messages only
        return "250 OK"

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("Store takes one argument: the spool directory")
        return cls(args[0])


class Plain7(Store):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if "8BITMIME" not in r]
