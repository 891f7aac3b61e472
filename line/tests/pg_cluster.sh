#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the database rows of one test run,
# in DIR of the build tree: its data, its socket (no TCP port is opened)
# and, for the rows, DIR/url (a libpq URL) or DIR/why (why there is none).
#   line/tests/pg_cluster.sh start DIR
#   line/tests/pg_cluster.sh stop DIR
# As root the cluster runs as the postgres user, as PostgreSQL requires.
set -u
what=${1:?start or stop}
dir=${2:?a directory}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

if [ "$what" = stop ]; then
  [ -n "$bin" ] && [ -d "$dir/data" ] && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$dir"
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir"
none() {
  echo "$1" >"$dir/why"
  echo "no PostgreSQL for the rows: $1"
  exit 0  # the rows say it, each as a skip
}
[ -n "$bin" ] && [ -x "$bin/initdb" ] || none "initdb is not installed (Debian: postgresql)"
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || none "there is no postgres user to run the cluster as root"
  mkdir -p "$dir/data" "$dir/sock"
  chown postgres "$dir/data" "$dir/sock"
fi
as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres >"$dir/initdb.log" 2>&1 ||
  none "initdb failed: $(tail -1 "$dir/initdb.log")"
mkdir -p "$dir/sock"
as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" \
  -o "-k $dir/sock -c listen_addresses= -p 5432 -c max_connections=60 -c fsync=off" -w -t 60 start >/dev/null 2>&1 ||
  none "the server did not start: $(tail -1 "$dir/data/server.log" 2>/dev/null)"
echo "postgresql:///postgres?host=$dir/sock&port=5432&user=postgres" >"$dir/url"
echo "PostgreSQL for the rows at $dir/sock"
