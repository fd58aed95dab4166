"""SMTP load: N messages of about SIZE bytes to 127.0.0.1:PORT over C connections at once
(one process each, N/C messages one after another on each, a command and its reply at a
time, as any client without PIPELINING does). Prints the seconds taken."""
import multiprocessing, socket, sys, time

LINE = b"the quick brown fox jumps over the lazy dog 0123456789\r\n"


def reply(sock, buf):
    while True:
        end = buf.find(b"\r\n")
        while end >= 0:
            line, rest = buf[:end], buf[end + 2:]
            if len(line) >= 4 and line[3:4] == b" ":
                return int(line[:3]), rest
            buf = rest
            end = buf.find(b"\r\n")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed")
        buf += chunk


def expect(sock, buf, code):
    got, buf = reply(sock, buf)
    if got != code:
        raise RuntimeError(f"expected {code}, got {got}")
    return buf


def client(port, first, count, size):
    body = LINE * max(1, size // len(LINE)) + b"..leading dot\r\n"
    deadline = time.monotonic() + 30
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=60)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = expect(sock, b"", 220)
    sock.sendall(b"EHLO loadgen.example\r\n")
    buf = expect(sock, buf, 250)
    for i in range(first, first + count):
        for command, code in ((b"MAIL FROM:<load@example.org>\r\n", 250), (b"RCPT TO:<bob@example.org>\r\n", 250),
                              (b"DATA\r\n", 354)):
            sock.sendall(command)
            buf = expect(sock, buf, code)
        head = (f"From: load@example.org\r\nTo: bob@example.org\r\nSubject: load {i}\r\n"
                f"Message-ID: <{i}@loadgen.example>\r\n\r\n").encode()
        sock.sendall(head + body + b".\r\n")
        buf = expect(sock, buf, 250)
    sock.sendall(b"QUIT\r\n")
    expect(sock, buf, 221)
    sock.close()


def main():
    port, n, size, conns = (int(a) for a in sys.argv[1:5])
    per = n // conns
    started = time.monotonic()
    workers = [multiprocessing.Process(target=client, args=(port, c * per, per, size)) for c in range(conns)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if any(w.exitcode != 0 for w in workers):
        sys.exit(1)
    print(f"{time.monotonic() - started:.3f}")


if __name__ == "__main__":
    main()
