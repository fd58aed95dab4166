"""Checks a spool of stored messages: every "Subject: load i" for i < N exactly once, each
body whole. Usage: smtp_check.py N SIZE DIR GLOB"""
import glob, os, re, sys

n, size = int(sys.argv[1]), int(sys.argv[2])
line = b"the quick brown fox jumps over the lazy dog 0123456789\r\n"
body = line * max(1, size // len(line)) + b".leading dot\r\n"
seen = set()
for path in glob.glob(os.path.join(sys.argv[3], sys.argv[4])):
    data = open(path, "rb").read()
    m = re.search(rb"\r\nSubject: load (\d+)\r\n", b"\r\n" + data)
    if not m or not data.endswith(b"\r\n\r\n" + body):
        sys.exit(f"{path}: not a whole message")
    i = int(m.group(1))
    if i in seen:
        sys.exit(f"message {i} stored twice")
    seen.add(i)
if seen != set(range(n)):
    sys.exit(f"{n - len(seen)} messages missing")
