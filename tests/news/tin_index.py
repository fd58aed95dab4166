#!/usr/bin/python3
# Opens GROUP in tin (threading by References) on a terminal of its own and prints the text
# of its group index screen, the terminal's control sequences turned into line ends.
#   tin_index.py PORT GROUP
import os, pty, re, select, shutil, sys, tempfile, time

port, group = sys.argv[1], sys.argv[2]
home = tempfile.mkdtemp(prefix="tvtin-")
os.makedirs(home + "/.tin")
with open(home + "/.newsrc", "w") as f:
    f.write(group + ":\n")
with open(home + "/.tin/tinrc", "w") as f:
    f.write("cache_overview_files=ON\nthread_articles=2\n")   # 2: thread by References

pid, fd = pty.fork()
if pid == 0:
    os.environ.update(HOME=home, TMPDIR=home, TERM="vt100", LINES="40", COLUMNS="120")
    os.execvp("tin", ["tin", "-r", "-g", "127.0.0.1", "-p", port, "-Q", "-X", group])

out = b""
def read_until(pattern, seconds):
    global out
    end = time.time() + seconds
    while pattern not in out and time.time() < end:
        r, _, _ = select.select([fd], [], [], end - time.time())
        if not r:
            break
        try:
            out += os.read(fd, 65536)
        except OSError:
            break
    return pattern in out

shown = read_until(b"l=list thread", 30)   # the help line of the group index
os.write(fd, b"q")
read_until(b"Group Selection", 10)
os.write(fd, b"Q")
os.kill(pid, 9)
os.waitpid(pid, 0)
shutil.rmtree(home, ignore_errors=True)
text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][AB0]|\x1b[=>]", b"\n", out).decode("latin-1")
print("\n".join(l for l in text.splitlines() if l.strip()))
sys.exit(0 if shown else 1)
