# Sourced by scripts that run request-server on loopback for a while.
#   start_request_server BIN WORKDIR ARGS...   starts it on a free port; sets server_pid, port
#   stop_request_server                        stops it (safe to call twice)
# The server's stdout/stderr go to WORKDIR/server.out and WORKDIR/server.log.

server_pid=""
port=""

start_request_server() {
  local bin=$1 dir=$2
  shift 2
  "$bin" --bind 127.0.0.1 --port 0 "$@" > "$dir/server.out" 2> "$dir/server.log" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$dir/server.out")
    [ -n "$port" ] && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$dir/server.log" >&2
      echo "request-server did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "request-server did not report its port" >&2
  return 1
}

stop_request_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
