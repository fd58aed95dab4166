#!/usr/bin/env python3
"""An FTPS client for the server's data connections. It logs in as a guest over TLS (AUTH TLS,
PBSZ 0, PROT P, EPSV) and finishes the TLS handshake of the data connection before it sends
the command that uses it, as curl does. Then:
  get NAME OUT   RETR NAME into the file OUT over a data connection that resumed the control
                 connection's session; prints "OK <bytes>"
  get-fresh NAME  RETR NAME over a data connection with a new session of its own; prints
                 "OK new|resumed <bytes> <final reply>"
  get-foreign NAME  the same, resuming the session of another control connection of the
                 same client instead
  get-clear NAME OUT  the same after PROT C, over a plain data connection
  get-tls12 NAME OUT  the same as get, in TLS 1.2 without session tickets (resumed by ID)
  put-reset NAME STOR NAME, sends part of a file over TLS and resets the connection (no
                 close_notify, no FIN); prints "OK <reply code>"
or prints "FAIL <why>".

Usage: ftps_data_client.py PORT CA_FILE get|get-clear|get-tls12 NAME OUT | get-fresh|get-foreign|put-reset NAME
"""
import socket
import ssl
import struct
import sys

TIMEOUT = 10


def reply(stream):
    """One FTP reply: its lines up to the one with three digits and a blank."""
    lines = []
    while True:
        line = stream.readline().decode("latin-1")
        if not line:
            raise EOFError("the server closed the control connection")
        lines.append(line)
        if len(line) >= 4 and line[:3].isdigit() and line[3] == " ":
            return "".join(lines)


def command(sock, stream, text, expect):
    sock.sendall((text + "\r\n").encode())
    answer = reply(stream)
    if not answer.startswith(expect):
        raise RuntimeError(f"{text}: {answer.strip()}")
    return answer


def login(port, ca_file, context=None, tls12=False):
    """The encrypted control connection, its reader and the TLS context."""
    plain = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    stream = plain.makefile("rb")
    reply(stream)
    command(plain, stream, "AUTH TLS", "234")
    # The server makes its certificate at the first AUTH TLS; it names the host, not 127.0.0.1.
    if context is None:
        context = ssl.create_default_context(cafile=ca_file)
        context.check_hostname = False
        if tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.options |= ssl.OP_NO_TICKET
    control = context.wrap_socket(plain)
    stream = control.makefile("rb")
    command(control, stream, "USER anonymous", "331")
    command(control, stream, "PASS me@example.org", "230")
    command(control, stream, "PBSZ 0", "200")
    command(control, stream, "PROT P", "200")
    command(control, stream, "TYPE I", "200")
    return control, stream, context


def open_data(control, stream, context, private=True, session=None):
    """The data connection, its handshake done before any command uses it (None: no answer)."""
    epsv = command(control, stream, "EPSV", "229")
    data_port = int(epsv.split("|||")[1].split("|")[0])
    raw = socket.create_connection(("127.0.0.1", data_port), timeout=TIMEOUT)
    if not private:
        return raw
    try:
        return context.wrap_socket(raw, session=session)
    except (socket.timeout, TimeoutError):
        return None


def get(control, stream, data, name, out):
    if isinstance(data, ssl.SSLSocket) and not data.session_reused:
        print("FAIL the data connection did not resume the control connection's session")
        return 1
    command(control, stream, f"RETR {name}", "150")
    received = b""
    while chunk := data.recv(65536):
        received += chunk
    if not reply(stream).startswith("226"):
        print("FAIL the transfer did not complete")
        return 1
    with open(out, "wb") as f:
        f.write(received)
    print(f"OK {len(received)}")
    return 0


def get_fresh(control, stream, data, name):
    how = "resumed" if data.session_reused else "new"
    command(control, stream, f"RETR {name}", "150")
    received = 0
    try:
        while chunk := data.recv(65536):
            received += len(chunk)
    except (OSError, ssl.SSLError):
        pass
    print(f"OK {how} {received} {reply(stream).strip()}")
    return 0


def put_reset(control, stream, data, name):
    command(control, stream, f"STOR {name}", "150")
    data.sendall(b"x" * 100000)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()
    print(f"OK {reply(stream)[:3]}")
    return 0


def main():
    port, ca_file, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    control, stream, context = login(port, ca_file, tls12=mode == "get-tls12")
    if mode == "get-clear":
        command(control, stream, "PROT C", "200 Protection level set to Clear.")
    session = control.session
    if mode == "get-fresh":
        session = None
    elif mode == "get-foreign":
        other, other_stream, _ = login(port, ca_file, context)
        command(other, other_stream, "NOOP", "200")  # its session ticket has come
        session = other.session
    data = open_data(control, stream, context, private=mode != "get-clear", session=session)
    if data is None:
        print("FAIL the data handshake got no answer before the command")
        return 1
    if mode in ("get", "get-clear", "get-tls12"):
        result = get(control, stream, data, sys.argv[4], sys.argv[5])
    elif mode in ("get-fresh", "get-foreign"):
        result = get_fresh(control, stream, data, sys.argv[4])
    else:
        result = put_reset(control, stream, data, sys.argv[4])
    command(control, stream, "QUIT", "221")
    return result


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the test shows why
        print(f"FAIL {error}")
        sys.exit(1)
