# Sourced by the fan-out benchmarks: the same fan-out through redis-server, and percentiles.
#   percentiles                 p50, p99 and the count of the numbers on stdin (one a line)
#   redis_fanout                LISTENERS subscribers each get MESSAGES publishes, INTERVAL_MS
#                               apart; sets redis_pid (for the caller's cleanup), redis_p50,
#                               redis_p99 and redis_n. Uses $work, $listeners, $messages,
#                               $interval_ms and the caller's children array.

percentiles() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - 0"; exit }
    p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]
    printf "%d %d %d\n", p50, p99, NR }'
}

redis_fanout() {
  # A port free right now (the instances' neighbours may not be).
  redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/redis"
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save "" \
    --appendonly no --daemonize no --maxclients 1024 > "$work/redis.log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 100); do redis-cli -p "$redis_port" ping > /dev/null 2>&1 && break; sleep 0.05; done

  cat > "$work/sub.py" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\nbench\r\n")
f = s.makefile("rb")
def item():
    line = f.readline()
    if line[:1] == b"$":
        data = f.read(int(line[1:]) + 2)[:-2]
        return data
    return line[1:].strip()
out = []
while len(out) < count:
    head = f.readline()
    parts = [item() for _ in range(int(head[1:]))]
    if parts[0] == b"message":
        out.append((int(parts[2]), time.monotonic_ns() // 1000))
for sent, received in out:
    print(received - sent)
PY
  cat > "$work/pub.py" <<'PY'
import socket, sys, time
port, count, interval = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
for i in range(count):
    if i: time.sleep(interval)
    data = str(time.monotonic_ns() // 1000).encode()
    s.sendall(b"*3\r\n$7\r\nPUBLISH\r\n$5\r\nbench\r\n$%d\r\n%s\r\n" % (len(data), data))
    f.readline()
PY
  for i in $(seq "$listeners"); do
    python3 "$work/sub.py" "$redis_port" "$messages" > "$work/redis-$i.out" &
    children+=($!)
  done
  for _ in $(seq 200); do
    subs=$(redis-cli -p "$redis_port" pubsub numsub bench | tail -1)
    [ "$subs" = "$listeners" ] && break
    sleep 0.05
  done
  python3 "$work/pub.py" "$redis_port" "$messages" "$interval_ms"
  wait "${children[@]}"
  children=()
  read -r redis_p50 redis_p99 redis_n < <(cat "$work"/redis-*.out | percentiles)
}
