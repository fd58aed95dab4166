# A scripted TLS server for one connection, on 127.0.0.1 at a port it picks (printed as
# "PORT n"). Modes:
#   upgrade  - plain "220 ready", reads a line, answers "234 go" with an extra reply line in
#              the same segment, then TLS: reads a line and answers "250 <line>"
#   clean    - TLS at once, sends "payload\r\n", close_notify, close
#   truncate - TLS at once, sends "payload\r\n", closes without close_notify
import socket, ssl, sys

mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT", listener.getsockname()[1], flush=True)
plain, _ = listener.accept()

def read_line(s):
    line = b""
    while not line.endswith(b"\n"):
        got = s.recv(1)
        if not got:
            break
        line += got
    return line

if mode == "upgrade":
    plain.sendall(b"220 ready\r\n")
    read_line(plain)
    plain.sendall(b"234 go\r\n500 INJECTED\r\n")
    tls = context.wrap_socket(plain, server_side=True)
    line = read_line(tls)
    tls.sendall(b"250 " + line)
    tls.unwrap().close()
else:
    tls = context.wrap_socket(plain, server_side=True)
    tls.sendall(b"payload\r\n")
    if mode == "clean":
        tls.unwrap().close()
    else:
        tls.shutdown(socket.SHUT_RDWR)  # no close_notify
        tls.close()
