#!/usr/bin/python3
# The floor the news benches compare with: a bare client on raw sockets (no parsing beyond
# splitting lines), with TCP_QUICKACK re-armed before every recv as ours does.
#   news_floor.py PORT over GROUP DUMP        one OVER over the group's range
#   news_floor.py PORT head-pipe GROUP DUMP   HEAD n for every number, 100 in flight
#   news_floor.py PORT list DB NAMES          LIST into a sqlite3 table, names subscribed after
#   news_floor.py PORT article-pipe GROUP OUTDIR COUNT   the newest COUNT articles, ARTICLE n
#                                             with 100 in flight, one file each (CR LF kept)
# Prints "seconds=S items=N".
import socket, sqlite3, sys, time

class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""; self.pos = 0
        self.line()
    def cmd(self, text): self.s.sendall(text.encode() + b"\r\n")
    def line(self):
        while True:
            i = self.buf.find(b"\n", self.pos)
            if i >= 0:
                l = self.buf[self.pos:i].rstrip(b"\r"); self.pos = i + 1
                return l
            self.buf = self.buf[self.pos:]; self.pos = 0
            self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            d = self.s.recv(262144)
            if not d: raise SystemExit("connection closed")
            self.buf += d
    def block(self):
        out = []
        while True:
            l = self.line()
            if l == b".": return out
            out.append(l[1:] if l.startswith(b"..") else l)

def group(c, name):
    c.cmd("GROUP " + name); w = c.line().split()
    return int(w[2]), int(w[3])

def header(lines, name):
    for l in lines:
        k, _, v = l.decode("utf-8", "replace").partition(":")
        if k.lower() == name: return v.strip()
    return ""

port, mode = int(sys.argv[1]), sys.argv[2]
t0 = time.monotonic()
c = Conn(port)
rows = []
if mode == "over":
    a, b = group(c, sys.argv[3])
    c.cmd("OVER %d-%d" % (a, b)); c.line()
    for l in c.block():
        f = l.decode("utf-8", "replace").split("\t")
        rows.append((f[4], f[1], f[2]))
elif mode == "head-pipe":
    a, b = group(c, sys.argv[3])
    nums = list(range(a, b + 1)); sent = got = 0
    while got < len(nums):
        while sent < len(nums) and sent - got < 100:
            c.cmd("HEAD %d" % nums[sent]); sent += 1
        r = c.line(); got += 1
        if r.startswith(b"221"):
            h = c.block()
            rows.append((header(h, "message-id"), header(h, "subject"), header(h, "from")))
elif mode == "article-pipe":
    a, b = group(c, sys.argv[3])
    nums = list(range(b, max(a, b - int(sys.argv[5]) + 1) - 1, -1)); sent = got = 0
    while got < len(nums):
        while sent < len(nums) and sent - got < 100:
            c.cmd("ARTICLE %d" % nums[sent]); sent += 1
        r = c.line(); got += 1
        if r.startswith(b"220"):
            with open("%s/%s" % (sys.argv[4], r.split()[1].decode()), "wb") as f:
                f.write(b"".join(l + b"\r\n" for l in c.block()))
            rows.append(r)
elif mode == "list":
    db = sqlite3.connect(sys.argv[3])
    db.execute("CREATE TABLE IF NOT EXISTS groups(groupname TEXT, subscribe TEXT, groupid TEXT)")
    c.cmd("LIST"); c.line()
    names = [l.split(b" ", 1)[0].decode() for l in c.block()]
    with db:
        db.execute("DELETE FROM groups")
        db.executemany("INSERT INTO groups VALUES(?, 'NO', printf('%08d', ?))", ((n, i) for i, n in enumerate(names)))
        subs = [l.strip() for l in open(sys.argv[4]) if l.strip()]
        db.executemany("UPDATE groups SET subscribe='YES' WHERE groupname=?", ((n,) for n in subs))
    rows = names
c.cmd("QUIT"); c.line()
dt = time.monotonic() - t0
if mode not in ("list", "article-pipe"):
    with open(sys.argv[4], "w") as out:
        for r in rows: out.write("\t".join(r) + "\n")
print("seconds=%.4f items=%d" % (dt, len(rows)))
