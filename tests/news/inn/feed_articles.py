#!/usr/bin/python3
# Feeds generated articles into a group of the private INN (streaming TAKETHIS from
# 127.0.0.2, its only feed peer). Prints one line per article: number-in-feed TAB Message-ID
# TAB Subject, in feed order.
#   feed_articles.py PORT GROUP N [--special]
# --special puts at fixed positions: dot lines and a 5000-character line (k=1), a folded
# Subject (2), a uuencoded file whose lines end in blanks (3), a base64 MIME body (4), a
# 3-part posting (5-7), encoded words (8), indented lines (9).
import base64, binascii, email.utils, socket, sys, time

port, group, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
special = "--special" in sys.argv
stamp = int(time.time())
FROMS = ['"Anna Berg" <anna@example.org>', 'bob@example.org (Bob Carlsson)', 'carl@example.org']

def payload():
    return bytes(range(256)) * 4

def uu_lines(data, name):
    # Classic encoders write value 0 as a blank, so lines may end in blanks.
    out = ["begin 644 " + name]
    out += [binascii.b2a_uu(data[i:i + 45], backtick=False).decode().rstrip("\n") for i in range(0, len(data), 45)]
    return out + [" ", "end"]

def article(i):
    mid = "<tv%d.%d.%s@tvtest.invalid>" % (stamp, i, group)
    thread, pos = divmod(i, 5)
    subj = ("Re: " if pos else "") + "Topic %d about things" % thread
    hdr = [("From", FROMS[i % 3]), ("Newsgroups", group), ("Subject", subj),
           ("Date", email.utils.formatdate(stamp - (n - i))), ("Message-ID", mid),
           ("Path", "tvtest.invalid!not-for-mail")]
    if pos:
        hdr.append(("References", "<tv%d.%d.%s@tvtest.invalid>" % (stamp, thread * 5, group)))
    body = ["line %d of article %d" % (k, i) for k in range(5)]
    k = i % 50 if special else -1
    if k == 1: body += [".leading dot", "..two dots", "L" * 5000]
    elif k == 2: hdr[2] = ("Subject", subj + "\r\n\tcontinued")
    elif k == 3: body = ["see the file", ""] + uu_lines(payload(), "bytes.bin")
    elif k == 4:
        hdr += [("MIME-Version", "1.0"), ("Content-Type", "application/octet-stream"),
                ("Content-Transfer-Encoding", "base64")]
        enc = base64.b64encode(payload()).decode()
        body = [enc[j:j + 76] for j in range(0, len(enc), 76)]
    elif k in (5, 6, 7):
        hdr[2] = ("Subject", "pictures of the lake (%d/3)" % (k - 4)); hdr[0] = ("From", FROMS[0])
    elif k == 8:
        hdr[2] = ("Subject", "=?UTF-8?Q?Caf=C3=A9?= " + subj)
    elif k == 9: body = ["    indented by four blanks", "", "trailing blanks   "]
    subject = dict(hdr)["Subject"]
    lines = ["%s: %s" % kv for kv in hdr] + [""] + body
    text = "\r\n".join(("." + l) if l.startswith(".") else l for l in lines) + "\r\n"
    return mid, subject, text.encode()

s = socket.socket(); s.bind(("127.0.0.2", 0)); s.connect(("127.0.0.1", port))
f = s.makefile("rb")
def reply():
    return f.readline().decode("latin-1").rstrip("\r\n")
if not reply().startswith("20"): sys.exit("no greeting")
s.sendall(b"MODE STREAM\r\n")
if not reply().startswith("203"): sys.exit("no streaming")
out, pending, bad = [], 0, 0
for i in range(n):
    mid, subject, data = article(i)
    out.append("%d\t%s\t%s" % (i, mid, subject.replace("\r\n\t", " ")))
    s.sendall(b"TAKETHIS " + mid.encode() + b"\r\n" + data + b".\r\n")
    pending += 1
    while pending > 200:
        bad += not reply().startswith("239"); pending -= 1
while pending:
    bad += not reply().startswith("239"); pending -= 1
s.sendall(b"QUIT\r\n"); reply(); s.close()
print("\n".join(out))
sys.exit(1 if bad else 0)
