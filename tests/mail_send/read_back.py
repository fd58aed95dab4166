"""Reads a stored message with Python's email package and prints what a mail reader sees
as JSON: addresses, subject, date, body text, attachments (hex), defects, bare line feeds."""
import email, email.policy, email.utils, json, sys

raw = open(sys.argv[1], "rb").read()
m = email.message_from_bytes(raw, policy=email.policy.default)
def addrs(name):
    return [a for _, a in email.utils.getaddresses([str(v) for v in m.get_all(name, [])])]
date = email.utils.parsedate_to_datetime(str(m["date"])) if m["date"] else None
body = m.get_body(("plain",))
def attachment(p):
    c = p.get_content()
    data = c if isinstance(c, bytes) else c.replace("\r\n", "\n").encode()
    return {"name": p.get_filename(), "hex": data.hex()}
out = {
    "from": str(m["from"] or ""), "to": addrs("to"), "cc": addrs("cc"),
    "to_names": [n for n, _ in email.utils.getaddresses([str(v) for v in m.get_all("to", [])])],
    "subject": str(m["subject"]) if m["subject"] is not None else None,
    "date_aware": bool(date and date.tzinfo), "date_epoch": date.timestamp() if date else 0,
    "message_id": str(m["message-id"] or ""),
    "body": body.get_content().replace("\r\n", "\n") if body is not None else None,
    "attachments": [attachment(p) for p in (m.iter_attachments() if m.is_multipart()
                    else [m] if m.get_content_maintype() != "text" else [])],
    "defects": len(m.defects) + sum(len(p.defects) for p in m.walk()),
    "bare_lf": any(raw[i] == 10 and (i == 0 or raw[i - 1] != 13) for i in range(len(raw))),
    "header_lines": raw.split(b"\r\n\r\n", 1)[0].count(b"\r\n") + 1,
}
print(json.dumps(out))
