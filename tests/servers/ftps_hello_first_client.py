#!/usr/bin/env python3
"""An FTPS client that finishes the TLS handshake of its data connection before it sends
the command that uses it (curl does the same): AUTH TLS, a guest login, PBSZ 0, PROT P,
EPSV, the data handshake, then RETR. Writes the file's bytes to OUT and prints "OK <bytes>",
or prints "FAIL <why>".

Usage: ftps_hello_first_client.py PORT CA_FILE NAME OUT
"""
import socket
import ssl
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


def main():
    port, ca_file, name, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    plain = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    stream = plain.makefile("rb")
    reply(stream)
    command(plain, stream, "AUTH TLS", "234")
    # The server makes its certificate at the first AUTH TLS; it names the host, not 127.0.0.1.
    context = ssl.create_default_context(cafile=ca_file)
    context.check_hostname = False
    control = context.wrap_socket(plain)
    stream = control.makefile("rb")
    command(control, stream, "USER anonymous", "331")
    command(control, stream, "PASS me@example.org", "230")
    command(control, stream, "PBSZ 0", "200")
    command(control, stream, "PROT P", "200")
    command(control, stream, "TYPE I", "200")
    epsv = command(control, stream, "EPSV", "229")
    data_port = int(epsv.split("|||")[1].split("|")[0])
    raw = socket.create_connection(("127.0.0.1", data_port), timeout=TIMEOUT)
    try:
        data = context.wrap_socket(raw, session=control.session)
    except (socket.timeout, TimeoutError):
        print("FAIL the data handshake got no answer before the command")
        return 1
    control.sendall(f"RETR {name}\r\n".encode())
    if not reply(stream).startswith("150"):
        print("FAIL RETR was refused")
        return 1
    received = b""
    while chunk := data.recv(65536):
        received += chunk
    if not reply(stream).startswith("226"):
        print("FAIL the transfer did not complete")
        return 1
    command(control, stream, "QUIT", "221")
    with open(out, "wb") as f:
        f.write(received)
    print(f"OK {len(received)}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the test shows why
        print(f"FAIL {error}")
        sys.exit(1)
