# Sourced by scripts that need a private PostgreSQL for a while (the cluster demo and
# benchmark): initdb into a folder, the server on a Unix socket there only (no TCP port),
# trusting local logins. Run as root, the server runs as the system's postgres user, which
# initdb requires.
#   start_postgres DIR     starts it; sets pg_uri (a database "cluster" in it)
#   stop_postgres          stops it (safe to call twice)
#   restart_postgres       stops it fast and starts it again

pg_dir=""
pg_uri=""
pg_bin=""
pg_as=()

start_postgres() {
  pg_dir=$1
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL is not installed (scripts/install-deps.sh build)" >&2; return 1; }
  mkdir -p "$pg_dir"
  if [ "$(id -u)" = 0 ]; then
    chown postgres "$pg_dir"
    pg_as=(runuser -u postgres --)
  fi
  "${pg_as[@]}" "$pg_bin/initdb" -A trust -U ns -D "$pg_dir/data" > "$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log" >&2; return 1; }
  "${pg_as[@]}" "$pg_bin/pg_ctl" -w -s -D "$pg_dir/data" -l "$pg_dir/postgres.log" \
    -o "-k $pg_dir -c listen_addresses=''" start || { cat "$pg_dir/postgres.log" >&2; return 1; }
  "${pg_as[@]}" "$pg_bin/createdb" -h "$pg_dir" -U ns cluster
  pg_uri="postgresql://ns@/cluster?host=$pg_dir"
}

stop_postgres() {
  if [ -n "$pg_dir" ] && [ -d "$pg_dir/data" ]; then
    "${pg_as[@]}" "$pg_bin/pg_ctl" -w -s -m fast -D "$pg_dir/data" stop > /dev/null 2>&1 || true
  fi
}

restart_postgres() {
  "${pg_as[@]}" "$pg_bin/pg_ctl" -w -s -m fast -D "$pg_dir/data" stop > /dev/null 2>&1 || true
  "${pg_as[@]}" "$pg_bin/pg_ctl" -w -s -D "$pg_dir/data" -l "$pg_dir/postgres.log" \
    -o "-k $pg_dir -c listen_addresses=''" start
}
