"""Reads a stored message with Python's email package and prints what a mail reader sees
as JSON: addresses, subject, date, body text, attachments (hex), defects, bare line feeds."""
import email, email.policy, email.utils, json, sys

raw = open(sys.argv[1], "rb").read()
m = email.message_from_bytes(raw, policy=email.policy.default)
def addrs(name):
    return [a for _, a in email.utils.getaddresses([str(v) for v in m.get_all(name, [])])]
date = email.utils.parsedate_to_datetime(str(m["date"])) if m["date"] else None
body = m.get_body(("plain",))
out = {
    "from": str(m["from"] or ""), "to": addrs("to"), "cc": addrs("cc"),
    "to_names": [n for n, _ in email.utils.getaddresses([str(v) for v in m.get_all("to", [])])],
    "subject": str(m["subject"]) if m["subject"] is not None else None,
    "date_aware": bool(date and date.tzinfo), "date_epoch": date.timestamp() if date else 0,
    "message_id": str(m["message-id"] or ""),
    "body": body.get_content() if body is not None else None,
    "attachments": [{"name": p.get_filename(), "hex": p.get_content().hex() if isinstance(p.get_content(), bytes)
                     else p.get_content().encode().hex()} for p in m.iter_attachments()],
    "defects": len(m.defects) + sum(len(p.defects) for p in m.walk()),
    "bare_lf": any(raw[i] == 10 and (i == 0 or raw[i - 1] != 13) for i in range(len(raw))),
    "header_lines": raw.split(b"\r\n\r\n", 1)[0].count(b"\r\n") + 1,
}
print(json.dumps(out))
