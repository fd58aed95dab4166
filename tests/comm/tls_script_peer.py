# A scripted TLS server for one connection, on 127.0.0.1 at a port it picks (printed as
# "PORT n"). Modes:
#   upgrade  - plain "220 ready", reads a line, answers "234 go" with an extra reply line in
#              the same segment, then TLS: reads a line and answers "250 <line>"
#   clean    - TLS at once, sends "payload\r\n", close_notify, close
#   truncate - TLS at once, sends "payload\r\n", closes without close_notify
#   ftp      - an FTP server: AUTH TLS answered with an extra line behind it, then a login,
#              and RETR over a passive TLS data connection that is cut without close_notify
#              (the reply still says 226)
#   ftp-cut  - an FTP server that closes the connection in the middle of the TLS handshake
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

def ftp_session(control):
    data_listener = None
    while True:
        line = read_line(control)
        if not line:
            return
        verb = line.split(b" ")[0].strip().upper()
        if verb == b"PBSZ":
            control.sendall(b"200 PBSZ=0\r\n")
        elif verb == b"PROT":
            control.sendall(b"200 Protection level set to Private\r\n")
        elif verb == b"USER":
            control.sendall(b"331 Password please\r\n")
        elif verb == b"PASS":
            control.sendall(b"230 Logged in\r\n")
        elif verb == b"TYPE":
            control.sendall(b"200 Type set\r\n")
        elif verb in (b"EPSV", b"PASV"):
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            if verb == b"EPSV":
                control.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % port)
            else:
                control.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
        elif verb == b"RETR":
            control.sendall(b"150 Opening data connection\r\n")
            raw, _ = data_listener.accept()
            data = context.wrap_socket(raw, server_side=True)
            data.sendall(b"x" * 5000)
            data.shutdown(socket.SHUT_RDWR)  # no close_notify: the file looks complete but is not
            data.close()
            control.sendall(b"226 Transfer complete\r\n")
        elif verb == b"QUIT":
            control.sendall(b"221 Goodbye\r\n")
            return
        else:
            control.sendall(b"502 Not here\r\n")

if mode == "upgrade":
    plain.sendall(b"220 ready\r\n")
    read_line(plain)
    plain.sendall(b"234 go\r\n500 INJECTED\r\n")
    tls = context.wrap_socket(plain, server_side=True)
    line = read_line(tls)
    tls.sendall(b"250 " + line)
    tls.unwrap().close()
elif mode in ("ftp", "ftp-cut"):
    plain.sendall(b"220 scripted FTPS server\r\n")
    read_line(plain)  # AUTH TLS
    plain.sendall(b"234 Proceed\r\n230 INJECTED\r\n")
    if mode == "ftp-cut":
        plain.recv(100)  # part of the client's hello, then nothing more
        plain.close()
    else:
        ftp_session(context.wrap_socket(plain, server_side=True))
else:
    tls = context.wrap_socket(plain, server_side=True)
    tls.sendall(b"payload\r\n")
    if mode == "clean":
        tls.unwrap().close()
    else:
        tls.shutdown(socket.SHUT_RDWR)  # no close_notify
        tls.close()
