"""A submission server for the client's TLS tests, storing through store_handler.Store:
MODE starttls (STARTTLS required before AUTH), starttls-login (the same offering only
AUTH LOGIN) or tls (TLS from the first byte, port 465 style). The one account is
bob / secret. Usage: submission.py PORT SPOOL CERT KEY MODE"""
import ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
from store_handler import Store

port, spool, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"bob" and auth_data.password == b"secret"
    return AuthResult(success=ok, handled=False)  # a refusal is answered with 535


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticator, auth_required=True)
if mode == "tls":
    c = Controller(Store(spool), ssl_context=ctx, auth_require_tls=False, **kwargs)
else:
    c = Controller(Store(spool), tls_context=ctx, require_starttls=True, auth_require_tls=True,
                   auth_exclude_mechanism=["PLAIN"] if mode == "starttls-login" else None, **kwargs)
c.start()
try:
    threading.Event().wait()
finally:
    c.stop()
