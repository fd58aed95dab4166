#!/bin/sh
# A private INN for the news tests: innd (handing readers to nnrpd) on 127.0.0.1:PORT with
# every file under DIR; no system service is touched. Needs root (innd runs as news).
#   inn-peer.sh start DIR PORT GROUPS_FILE    groups: one name a line, created before start
#   inn-peer.sh auth DIR USER PASSWORD        readers must log in (AUTHINFO, ckpasswd)
#   inn-peer.sh open DIR                      readers on loopback need no login again
#   inn-peer.sh tls DIR TLS_PORT              STARTTLS for readers, and TLS from the first byte
#                                             on TLS_PORT; prints the certificate file to trust
#   inn-peer.sh stop DIR
set -eu
BIN=/usr/lib/news/bin
cmd=$1; DIR=$(realpath -m "$2"); shift 2
export INNCONF="$DIR/etc/inn.conf"

open_readers() {
  cat > "$DIR/etc/readers.conf" <<'CONF'
auth "loopback" {
    hosts: "127.0.0.1, localhost, ::1, stdin"
    default: "<loopback>"
}
access "loopback" {
    users: "<loopback>"
    newsgroups: "*"
    access: RPA
}
CONF
}

case $cmd in
start)
  PORT=$1; GROUPS=$2
  [ -x "$BIN/innd" ] || { echo "inn2 is not installed (scripts/deps test)" >&2; exit 1; }
  mkdir -p "$DIR"/etc "$DIR"/db "$DIR"/run "$DIR"/log "$DIR"/http "$DIR"/spool/articles \
           "$DIR"/spool/overview "$DIR"/spool/incoming/tmp "$DIR"/spool/outgoing "$DIR"/spool/archive
  cp -r /etc/news/. "$DIR/etc/"
  cat > "$DIR/etc/inn.conf" <<CONF
domain: localdomain
pathhost: tvtest.invalid
fromhost: tvtest.invalid
server: 127.0.0.1
bindaddress: 127.0.0.1
port: $PORT
mta: "/bin/false %s"
organization: "tvsuite test news server"
ovmethod: tradindexed
hismethod: hisv6
enableoverview: true
nnrpdflags: ""
nnrpdloadlimit: 0
noreader: false
readerswhenstopped: false
artcutoff: 0
maxartsize: 10000000
maxconnections: 50
wanttrash: false
nnrpdcheckart: true
readertrack: false
keywords: false
pathnews: /usr/lib/news
pathbin: /usr/lib/news/bin
pathcontrol: /usr/lib/news/bin/control
pathfilter: $DIR/etc/filter
pathetc: $DIR/etc
pathdb: $DIR/db
pathrun: $DIR/run
pathlog: $DIR/log
pathhttp: $DIR/http
pathspool: $DIR/spool
patharticles: $DIR/spool/articles
pathoverview: $DIR/spool/overview
pathincoming: $DIR/spool/incoming
pathoutgoing: $DIR/spool/outgoing
patharchive: $DIR/spool/archive
pathtmp: $DIR/spool/incoming/tmp
CONF
  # Only 127.0.0.2 feeds; every other loopback caller is a reader.
  printf 'streaming: true\nmax-connections: 8\npeer filler {\n  hostname: "127.0.0.2"\n}\n' > "$DIR/etc/incoming.conf"
  printf 'ME:*::\n' > "$DIR/etc/newsfeeds"
  printf 'method tradspool {\n    newsgroups: *\n    class: 0\n}\n' > "$DIR/etc/storage.conf"
  open_readers
  { printf 'control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\njunk 0000000000 0000000001 n\n'
    sed 's/$/ 0000000000 0000000001 y/' "$GROUPS"; } > "$DIR/db/active"
  : > "$DIR/db/newsgroups"; : > "$DIR/db/active.times"; : > "$DIR/db/history"
  chmod 755 "$DIR"
  chown -R news:news "$DIR"
  "$BIN/makedbz" -i -o -s 10000
  "$BIN/innd" -f -c 0 -P "$PORT" </dev/null >"$DIR/log/innd.stdout" 2>&1 &
  PID=$!
  echo $PID > "$DIR/innd.shellpid"
  i=0
  until "$BIN/ctlinnd" -t 1 mode >/dev/null 2>&1; do
    # innd ends at once when its port was taken meanwhile: the caller tries another.
    kill -0 "$PID" 2>/dev/null || { tail -3 "$DIR/log/innd.stdout" "$DIR/log/news.err" 2>/dev/null >&2; exit 2; }
    i=$((i+1)); [ $i -lt 300 ] || { echo "innd did not come up; see $DIR/log" >&2; exit 1; }
    sleep 0.1
  done
  ;;
auth)
  printf '%s:%s\n' "$1" "$(openssl passwd -6 "$2")" > "$DIR/etc/passwd.nntp"
  chown news:news "$DIR/etc/passwd.nntp"; chmod 640 "$DIR/etc/passwd.nntp"
  cat > "$DIR/etc/readers.conf" <<CONF
auth "users" {
    hosts: "127.0.0.1, localhost, ::1"
    auth: "ckpasswd -f $DIR/etc/passwd.nntp"
}
access "users" {
    users: "*"
    newsgroups: "*"
    access: RPA
}
CONF
  ;;
open)
  open_readers
  ;;
tls)
  TLS_PORT=$1
  echo "$TLS_PORT" > "$DIR/tls.port"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$DIR/etc/key.pem" -out "$DIR/etc/cert.pem" >/dev/null 2>&1
  chown news:news "$DIR/etc/key.pem" "$DIR/etc/cert.pem"; chmod 600 "$DIR/etc/key.pem"
  printf 'tlscertfile: %s\ntlskeyfile: %s\n' "$DIR/etc/cert.pem" "$DIR/etc/key.pem" >> "$DIR/etc/inn.conf"
  # nnrpd as its own daemon for the implicit-TLS port (as news, like innd's readers).
  /usr/lib/news/bin/nnrpd -D -b 127.0.0.1 -p "$TLS_PORT" -S </dev/null >"$DIR/log/nnrpd-tls.stdout" 2>&1
  i=0
  until /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$TLS_PORT),1)" 2>/dev/null; do
    i=$((i+1)); [ $i -lt 100 ] || { echo "nnrpd -S did not come up" >&2; exit 1; }
    sleep 0.1
  done
  echo "$DIR/etc/cert.pem"
  ;;
stop)
  [ -f "$DIR/innd.shellpid" ] || exit 0
  if [ -f "$DIR/tls.port" ] && [ -f "$DIR/run/nnrpd-$(cat "$DIR/tls.port").pid" ]; then
    kill "$(cat "$DIR/run/nnrpd-$(cat "$DIR/tls.port").pid")" 2>/dev/null || true
  fi
  PID=$(cat "$DIR/innd.shellpid")
  "$BIN/ctlinnd" -t 10 shutdown "tests done" >/dev/null 2>&1 || true
  i=0
  while kill -0 "$PID" 2>/dev/null; do
    i=$((i+1)); if [ $i -ge 100 ]; then kill -9 "$PID"; break; fi
    sleep 0.1
  done
  ;;
esac
