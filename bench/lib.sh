# Shell functions the benches share; sourced, never run.

# A TCP port on loopback that nothing holds at the moment.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until something listens on port $1 (up to 20 s); ends the bench when nothing does.
wait_listening() {
  for _ in $(seq 400); do ss -Hltn "( sport = :$1 )" | grep -q . && return 0; sleep 0.05; done
  echo "nothing listens on port $1" >&2; exit 1
}

now() { date +%s.%N; }

# The figure of a timed race: the peer's seconds over ours ($1 ours, $2 the peer's).
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}')" "$1" "$2"; }
