"""Writes decoder fixtures into DIR from DIR/src.bin with Python's email package and
binascii, in the line forms real encoders use; also what Python itself decodes from them."""
import binascii, email, email.policy, sys
from email.message import EmailMessage

d = sys.argv[1]
src = open(f"{d}/src.bin", "rb").read()

# Base64 in 1,000-character lines, some with trailing blanks.
b64 = binascii.b2a_base64(src, newline=False).decode()
lines = [b64[i:i + 1000] + ("  " if (i // 1000) % 3 == 0 else "") for i in range(0, len(b64), 1000)]
open(f"{d}/b64_1000.msg", "wb").write(("Subject: long lines\r\nMIME-Version: 1.0\r\n"
    "Content-Type: application/octet-stream; name=\"long.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    + "\r\n".join(lines) + "\r\n").encode())

# multipart/mixed holding multipart/alternative, a UTF-8 subject, a quoted-printable text
# part and an attachment with a non-ASCII name (RFC 2231).
m = EmailMessage()
m["From"] = "Jos\u00e9 <jose@example.org>"
m["To"] = "ann@example.org"
m["Subject"] = "Caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9 with a rather long subject line to fold"
text = "Bonjour \u00e0 tous,\n" + "une ligne tr\u00e8s longue " * 8 + "\nfin =\n"
m.set_content(text, cte="quoted-printable")
m.add_alternative("<p>Bonjour</p>", subtype="html")
m.add_attachment(src, maintype="application", subtype="octet-stream", filename="donn\u00e9es.bin")
open(f"{d}/py.msg", "wb").write(m.as_bytes(policy=email.policy.SMTP))

back = email.message_from_binary_file(open(f"{d}/py.msg", "rb"), policy=email.policy.default)
open(f"{d}/py_subject.txt", "w", encoding="utf-8").write(str(back["subject"]))
open(f"{d}/py_text.txt", "w", encoding="utf-8").write(back.get_body(("plain",)).get_content())
for part in back.iter_attachments():
    open(f"{d}/py_attachment.bin", "wb").write(part.get_content())
    open(f"{d}/py_attachment_name.txt", "w", encoding="utf-8").write(part.get_filename())
long = email.message_from_binary_file(open(f"{d}/b64_1000.msg", "rb"), policy=email.policy.default)
open(f"{d}/py_1000.bin", "wb").write(long.get_content())

# Classic uuencode writes blanks for zero values; the same lines with trailing blanks trimmed.
data = bytes([0x41, 0, 0]) * 15 + src + bytes([0x41, 0, 0]) * 15
open(f"{d}/uu_src.bin", "wb").write(data)
out = ["begin 644 uu.bin"] + [binascii.b2a_uu(data[i:i + 45]).decode().rstrip("\n") for i in range(0, len(data), 45)] + ["`", "end"]
open(f"{d}/spaces.uue", "w").write("\n".join(out) + "\n")
open(f"{d}/trimmed.uue", "w").write("Subject: uu\r\n\r\n" + "\r\n".join(l.rstrip(" ") for l in out) + "\r\n")
