#!/usr/bin/env bash
# End-to-end test of deploy/quenmark/native.sh with the real server, PostgreSQL
# and Redis: start, health, credentials, restart, backup, stop, a failed start, and
# a cluster restarted by hand or a stale cluster lock file under each verb.
# The same for Redis restarted by hand, and backups taken in one second.
# Usage: native_test.sh SERVER_BINARY
# Uses free loopback ports and a temporary data folder whose path holds a blank.
# Assertions are single-quoted expressions that check() evaluates later, so the
# variables they read look unused and unexpanded to shellcheck.
# shellcheck disable=SC2016,SC2034
set -uo pipefail

[[ $# == 1 && -x $1 ]] || {
  echo "usage: native_test.sh SERVER_BINARY" >&2
  exit 2
}
export SPECIMEN_SERVER_BIN=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
NATIVE=$ROOT/deploy/quenmark/native.sh

TMP=$(mktemp -d /tmp/specimen-native.XXXXXX)
chmod 755 "$TMP"
DIR="$TMP/data dir"
OUT=$TMP/out

passed=0
failed=0
ok() {
  echo "ok   - $1"
  passed=$((passed + 1))
}
bad() {
  echo "FAIL - $1"
  failed=$((failed + 1))
}
# check NAME EXPRESSION: one assertion, a shell expression evaluated here.
check() {
  if eval "$2"; then ok "$1"; else bad "$1"; fi
}

# As root the script runs, where capsh can arrange it, without the right to look
# into other accounts' processes, as root in many containers has to.
RUN_SH=(/bin/sh)
if [[ $(id -u) == 0 ]] && capsh --drop=cap_sys_ptrace --shell=/bin/sh -- -c true 2>/dev/null; then
  RUN_SH=(capsh --drop=cap_sys_ptrace --shell=/bin/sh --)
fi
# native VERB [ARGS...]: runs the script with /bin/sh, as the launcher does;
# its output lands in $OUT. Every process id the script records is noted, so
# that cleanup can end what a faulty stop left behind.
SEEN_PIDS=()
native() {
  local verb=$1 status=0 file pid
  shift
  "${RUN_SH[@]}" "$NATIVE" "$verb" "$@" >"$OUT" 2>&1 || status=$?
  for file in "$DIR"/run/*.pid; do
    [[ -f $file ]] && read -r pid _ <"$file" && SEEN_PIDS+=("$pid")
  done
  return "$status"
}
show_output() { sed 's/^/    | /' "$OUT"; }

declare -A TAKEN=()
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [[ -n ${TAKEN[$port]:-} ]] && continue
    TAKEN[$port]=1
    ss -Htan "( sport = :$port )" | grep -q . || break
  done
  echo "$port"
}
export SPECIMEN_PG_PORT SPECIMEN_REDIS_PORT SPECIMEN_HTTP_PORT
SPECIMEN_PG_PORT=$(free_port)
SPECIMEN_REDIS_PORT=$(free_port)
SPECIMEN_HTTP_PORT=$(free_port)
HEALTH=http://127.0.0.1:$SPECIMEN_HTTP_PORT/health

setting() { sed -n "s/^$1='\(.*\)'\$/\1/p" "$DIR/server.env" | tail -n 1; }
pid_of() { [[ -f $DIR/run/$1.pid ]] && read -r pid _ <"$DIR/run/$1.pid" && echo "$pid"; }
running() { [[ -n $1 ]] && ps -o stat= -p "$1" 2>/dev/null | grep -qv '^Z'; }
listening() { [[ -n $(ss -Hltn "sport = :$1") ]]; }
health_code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$HEALTH"; }
db_url() { setting DATABASE_URL; }
psql_as_specimen() { psql -X -A -t -q -v ON_ERROR_STOP=1 "$(db_url)" "$@" 2>&1; }
backup_archive() { sed -n 's/^backup: //p' "$OUT" | tail -n 1; }
archive_holds_marker() { [[ -f $1 && $(pg_restore --list "$1") == *"TABLE DATA public native_marker"* ]]; }

# What an administrator does by hand: pg_ctl as the cluster's owner (the postgres
# account when the script runs as root).
as_cluster_owner() {
  if [[ $(id -u) == 0 ]]; then (cd / && exec runuser -u postgres -- "$@"); else "$@"; fi
}
pg_ctl_by_hand() {
  local bin
  bin=/usr/lib/postgresql/$(cat "$DIR/pgdata/PG_VERSION")/bin
  as_cluster_owner "$bin/pg_ctl" -w -t 60 "$@" >/dev/null 2>&1
}
# The process id in the cluster's lock file.
lock_pid() { head -n 1 "$DIR/pgdata/postmaster.pid" 2>/dev/null; }
# Stops the cluster and starts it again from inside the data folder: the new
# postmaster's command line names the folder by a relative path only, and the
# script has no record of it.
restart_from_data_folder() {
  pg_ctl_by_hand -D "$DIR/pgdata" -m fast stop
  as_cluster_owner sh -c 'cd "$1" && exec "$2" -D pgdata -w -t 60 start' sh "$DIR" \
    "/usr/lib/postgresql/$(cat "$DIR/pgdata/PG_VERSION")/bin/pg_ctl" >/dev/null 2>&1
  SEEN_PIDS+=("$(lock_pid)")
}

redis_answers() {
  [[ $(REDISCLI_AUTH=$2 redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null) == PONG ]]
}
# Shuts the stack's Redis down and starts it again from the configuration that
# start wrote, as an administrator would: the script's record then names a
# process that is gone. HAND_REDIS is the new process.
restart_redis_by_hand() {
  local password
  password=$(setting REDIS_PASSWORD)
  REDISCLI_AUTH=$password redis-cli -h 127.0.0.1 -p "$SPECIMEN_REDIS_PORT" shutdown >/dev/null 2>&1
  for _ in {1..50}; do listening "$SPECIMEN_REDIS_PORT" || break; sleep 0.1; done
  redis-server "$DIR/redis/redis.conf" >>"$TMP/hand-redis.log" 2>&1 </dev/null &
  HAND_REDIS=$!
  disown
  SEEN_PIDS+=("$HAND_REDIS")
  for _ in {1..50}; do redis_answers "$SPECIMEN_REDIS_PORT" "$password" && break; sleep 0.1; done
}

cleanup() {
  /bin/sh "$NATIVE" stop -DataDir "$DIR" >/dev/null 2>&1
  local pid
  for pid in "${SEEN_PIDS[@]}"; do
    running "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

# --- usage errors: refused before anything starts ----------------------------
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086 # the table's argument lists split on blanks
  if /bin/sh "$NATIVE" $args >"$OUT" 2>&1; then bad "usage: $name is refused"; else ok "usage: $name is refused"; fi
done <<'EOF'
no verb|
unknown verb|restart -DataDir /tmp/unused-native-dir
no data folder|start
data folder without a value|start -DataDir
unknown option|start -DataDir /tmp/unused-native-dir -Force
EOF
check "usage errors create nothing" '[[ ! -e /tmp/unused-native-dir ]]'

# --- first start ---------------------------------------------------------------
if native start -DataDir "$DIR"; then ok "start exits 0"; else
  bad "start exits 0"
  show_output
  sed 's/^/    server.log | /' "$DIR/logs/server.log" 2>/dev/null | tail -n 40
  echo "$passed passed, $failed failed"
  exit 1
fi
check "/health answers 200 after start" '[[ $(health_code) == 200 ]]'
check "/health body is the service's" 'curl -s --max-time 5 "$HEALTH" | grep -q "\"ok\":true"'

check "server.env is private (0600)" '[[ $(stat -c %a "$DIR/server.env") == 600 ]]'
jwt=$(setting JWT_SECRET)
db_password=$(setting SPECIMEN_DB_PASSWORD)
redis_password=$(setting REDIS_PASSWORD)
check "JWT_SECRET is at least 32 random bytes in hex" '[[ $jwt =~ ^[0-9a-f]{64,}$ ]]'
check "DATA_DIR is the absolute data folder" '[[ $(setting DATA_DIR) == "$DIR" ]]'
leaked=0
for secret in "$jwt" "$db_password" "$redis_password"; do
  [[ -n $secret ]] && grep -qF -- "$secret" "$OUT" && leaked=1
done
check "start prints no secret" '((leaked == 0))'

server_pid=$(pid_of server)
check "server, postgres and redis are recorded and running" \
  'running "$server_pid" && running "$(pid_of postgres)" && running "$(pid_of redis)"'
if [[ $(id -u) == 0 ]]; then
  check "as root, PostgreSQL runs as the postgres account" '[[ $(ps -o user= -p "$(pid_of postgres)") == postgres ]]'
  check "as root, the cluster's folder belongs to postgres" '[[ $(stat -c %U "$DIR/pgdata") == postgres ]]'
fi

check "the specimen role signs in over TCP with the generated password" \
  '[[ $(psql_as_specimen -c "SELECT current_user") == specimen ]]'
wrong_url=$(db_url | sed "s/:$db_password@/:wrong@/")
check "a wrong database password is refused" '! psql -X -q -c "SELECT 1" "$wrong_url" >/dev/null 2>&1'
check "Redis refuses commands without its password" \
  'redis-cli -h 127.0.0.1 -p "$SPECIMEN_REDIS_PORT" ping 2>&1 | grep -q NOAUTH'
check "Redis answers with its password" \
  '[[ $(REDISCLI_AUTH=$redis_password redis-cli -h 127.0.0.1 -p "$SPECIMEN_REDIS_PORT" ping 2>/dev/null) == PONG ]]'

if [[ -f $DIR/initial-passwords.txt ]]; then
  check "initial passwords file is private (0600)" '[[ $(stat -c %a "$DIR/initial-passwords.txt") == 600 ]]'
  check "start names the initial passwords file" 'grep -qF "$DIR/initial-passwords.txt" "$OUT"'
fi

# A row that must survive the restart and appear in the backup.
psql_as_specimen -c 'CREATE TABLE native_marker (id int); INSERT INTO native_marker VALUES (7)' >/dev/null

# --- second start restarts ---------------------------------------------------------
# Also the cluster and Redis, which were restarted by hand in between.
restart_from_data_folder
hand_pg=$(lock_pid)
restart_redis_by_hand
check "fixture: Redis runs again, started by hand" \
  'running "$HAND_REDIS" && ! running "$(pid_of redis)" && redis_answers "$SPECIMEN_REDIS_PORT" "$redis_password"'
if native start -DataDir "$DIR"; then ok "second start (restart) exits 0"; else
  bad "second start (restart) exits 0"
  show_output
fi
check "the restart replaced the cluster started by hand, and recorded the new one" \
  '! running "$hand_pg" && [[ $(pid_of postgres) == "$(lock_pid)" ]] && running "$(lock_pid)"'
check "the restart replaced the Redis started by hand, and recorded the new one" \
  '! running "$HAND_REDIS" && running "$(pid_of redis)" && redis_answers "$SPECIMEN_REDIS_PORT" "$redis_password"'
check "/health answers 200 after the restart" '[[ $(health_code) == 200 ]]'
check "the restart replaced the server process" '! running "$server_pid" && [[ $(pid_of server) != "$server_pid" ]]'
check "the restart kept JWT_SECRET (sessions stay valid)" '[[ $(setting JWT_SECRET) == "$jwt" ]]'
check "the restart kept the data and the database password" \
  '[[ $(psql_as_specimen -c "SELECT id FROM native_marker") == 7 ]]'

# --- backup --------------------------------------------------------------------------
if native backup -DataDir "$DIR"; then ok "backup exits 0"; else
  bad "backup exits 0"
  show_output
fi
archive=$(backup_archive)
check "backup prints a path under backups/ named by date and time" \
  '[[ ${archive#"$DIR"/backups/} =~ ^specimen-[0-9]{8}-[0-9]{6}\.dump$ && -f $archive ]]'
check "pg_restore reads the archive" 'pg_restore --list "$archive" >"$TMP/toc"'
check "the archive holds the data" 'grep -q "TABLE DATA public native_marker" "$TMP/toc"'
check "the archive holds the schema the server migrated" 'grep -q "TABLE public sys_user " "$TMP/toc"'

# --- backups of one second: none overwrites another ------------------------------------
# A clock stopped at one second names every backup below after it.
mkdir "$TMP/clock"
cat >"$TMP/clock/date" <<EOF
#!/bin/sh
if [ "\$*" = +%Y%m%d-%H%M%S ]; then echo 20240229-235959; else exec $(command -v date) "\$@"; fi
EOF
chmod +x "$TMP/clock/date"
# backup_at_stopped_clock OUTPUT [NAME=VALUE...]: one backup, its output in OUTPUT.
backup_at_stopped_clock() {
  local out=$1
  shift
  env PATH="$TMP/clock:$PATH" "$@" "${RUN_SH[@]}" "$NATIVE" backup -DataDir "$DIR" >"$out" 2>&1
}
printed_archive() { sed -n 's/^backup: //p' "$1"; }
stamp=$DIR/backups/specimen-20240229-235959
status=0
for n in 1 2; do
  backup_at_stopped_clock "$TMP/second-$n.out" || status=1
done
check "two backups in one second exit 0" '((status == 0))'
check "the first takes the plain name, the second the suffix -1" \
  '[[ $(printed_archive "$TMP/second-1.out") == "$stamp.dump" && $(printed_archive "$TMP/second-2.out") == "$stamp-1.dump" ]]'
# Three at once race for the next name: each must create its own.
pids=()
for n in 3 4 5; do
  backup_at_stopped_clock "$TMP/second-$n.out" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
check "three simultaneous backups in that second exit 0" '((status == 0))'
check "the three printed three different names" \
  '[[ $(for n in 3 4 5; do printed_archive "$TMP/second-$n.out"; done | sort -u | wc -l) == 3 ]]'
valid=1
for file in "$stamp.dump" "$stamp"-{1..4}.dump; do archive_holds_marker "$file" || valid=0; done
check "the five archives are whole, none overwritten by another" '((valid == 1))'
check "the names sort in the order of creation (version order), and no other file was made" \
  '[[ $(ls "$DIR/backups" | grep 20240229-235959 | sort -V | tr "\n" " ") == "specimen-20240229-235959.dump specimen-20240229-235959-1.dump specimen-20240229-235959-2.dump specimen-20240229-235959-3.dump specimen-20240229-235959-4.dump " ]]'
# A pg_dump that writes part of an archive and fails: its reserved name goes again.
mkdir "$TMP/pgbin"
ln -s "/usr/lib/postgresql/$(cat "$DIR/pgdata/PG_VERSION")/bin"/* "$TMP/pgbin/"
rm "$TMP/pgbin/pg_dump"
cat >"$TMP/pgbin/pg_dump" <<'EOF'
#!/bin/sh
while [ $# -gt 1 ]; do
  [ "$1" = -f ] && printf 'PGDMP partial' >"$2"
  shift
done
echo "pg_dump: error: connection lost" >&2
exit 1
EOF
chmod +x "$TMP/pgbin/pg_dump"
if backup_at_stopped_clock "$TMP/second-failed.out" SPECIMEN_PG_BIN="$TMP/pgbin"; then
  bad "a backup whose pg_dump fails fails"
else
  ok "a backup whose pg_dump fails fails"
fi
check "that failure leaves no file behind" '[[ $(ls "$DIR/backups" | grep -c 20240229-235959) == 5 ]]'

# --- backup after PostgreSQL was restarted by hand -------------------------------------
# The postmaster that start recorded is gone; the cluster runs on under a new id.
recorded_pg=$(pid_of postgres)
pg_ctl_by_hand -D "$DIR/pgdata" -m fast restart
restarted_pg=$(lock_pid)
check "fixture: the cluster restarted by hand runs under a new id" \
  'running "$restarted_pg" && [[ $restarted_pg != "$recorded_pg" ]]'
if native backup -DataDir "$DIR"; then ok "backup of a cluster restarted by hand exits 0"; else
  bad "backup of a cluster restarted by hand exits 0"
  show_output
fi
check "that backup writes an archive holding the data" 'archive_holds_marker "$(backup_archive)"'
check "that backup leaves the cluster running" 'running "$restarted_pg" && [[ $(lock_pid) == "$restarted_pg" ]]'
check "the server still answers after that backup" '[[ $(health_code) == 200 ]]'
check "the database still takes connections after that backup" \
  '[[ $(psql_as_specimen -c "SELECT id FROM native_marker") == 7 ]]'

# --- stop ----------------------------------------------------------------------------
# The cluster and Redis were restarted by hand: stop must find them all the same.
restart_from_data_folder
check "fixture: the cluster runs again, started by hand" 'running "$(lock_pid)" && listening "$SPECIMEN_PG_PORT"'
restart_redis_by_hand
check "fixture: Redis runs again, started by hand" \
  'running "$HAND_REDIS" && ! running "$(pid_of redis)" && redis_answers "$SPECIMEN_REDIS_PORT" "$redis_password"'
pids=("$(pid_of server)" "$HAND_REDIS" "$(lock_pid)")
if native stop -DataDir "$DIR"; then ok "stop exits 0"; else
  bad "stop exits 0"
  show_output
fi
left=0
for pid in "${pids[@]}"; do running "$pid" && left=1; done
check "stop ended every recorded process" '((left == 0))'
check "stop freed the three ports" \
  '! listening "$SPECIMEN_HTTP_PORT" && ! listening "$SPECIMEN_PG_PORT" && ! listening "$SPECIMEN_REDIS_PORT"'
check "stop names what it stopped" 'grep -q "stopped server" "$OUT"'
check "stop when nothing runs exits 0" 'native stop -DataDir "$DIR"'

# --- a Redis of another folder on the stack's port, even with the same password -------
mkdir "$TMP/other redis"
redis-server --bind 127.0.0.1 --port "$SPECIMEN_REDIS_PORT" --requirepass "$redis_password" \
  --dir "$TMP/other redis" --save '' --appendonly no >/dev/null 2>&1 </dev/null &
other_redis=$!
disown
SEEN_PIDS+=("$other_redis")
for _ in {1..50}; do redis_answers "$SPECIMEN_REDIS_PORT" "$redis_password" && break; sleep 0.1; done
check "stop with another folder's Redis on the port exits 0" 'native stop -DataDir "$DIR"'
check "that stop leaves the other folder's Redis running" \
  'running "$other_redis" && redis_answers "$SPECIMEN_REDIS_PORT" "$redis_password"'
kill "$other_redis" 2>/dev/null
for _ in {1..50}; do listening "$SPECIMEN_REDIS_PORT" || break; sleep 0.1; done

# --- backup while stopped: PostgreSQL is started for it and stopped again ----------
if native backup -DataDir "$DIR"; then
  ok "backup while stopped exits 0"
  check "backup while stopped writes an archive holding the data" 'archive_holds_marker "$(backup_archive)"'
  check "backup while stopped leaves PostgreSQL stopped" \
    '! listening "$SPECIMEN_PG_PORT" && [[ ! -f $DIR/pgdata/postmaster.pid ]]'
else
  bad "backup while stopped exits 0"
  show_output
fi

# --- backup while stopped, with the port taken by another program --------------------
redis-server --bind 127.0.0.1 --port "$SPECIMEN_PG_PORT" --save '' --appendonly no >/dev/null 2>&1 &
holder=$!
SEEN_PIDS+=("$holder")
for _ in {1..50}; do listening "$SPECIMEN_PG_PORT" && break; sleep 0.1; done
if native backup -DataDir "$DIR"; then
  bad "backup fails when it can neither find nor start the cluster"
else
  ok "backup fails when it can neither find nor start the cluster"
fi
check "that failure names the port" 'grep -q "port $SPECIMEN_PG_PORT" "$OUT"'
check "that failure leaves the other program running and starts no cluster" \
  'running "$holder" && [[ ! -f $DIR/pgdata/postmaster.pid ]]'
{
  kill "$holder"
  wait "$holder"
} 2>/dev/null

# --- a server that dies at start-up: start fails, shows why, leaves nothing running --
cat >"$TMP/broken-server" <<'EOF'
#!/bin/sh
echo "broken-server: cannot open its database" >&2
exit 1
EOF
chmod +x "$TMP/broken-server"
if SPECIMEN_SERVER_BIN=$TMP/broken-server native start -DataDir "$DIR"; then
  bad "a start whose server dies fails"
else
  ok "a start whose server dies fails"
fi
check "the failed start shows the server's log" 'grep -q "broken-server: cannot open its database" "$OUT"'
check "the failed start leaves no service running" '! listening "$SPECIMEN_PG_PORT" && ! listening "$SPECIMEN_REDIS_PORT"'

# --- a stale lock file whose process id now belongs to another program ---------------
# After a crash the cluster's lock file stays behind and its id may be given to any
# program: here one of the cluster's owner whose command line even names the data
# folder, as a copy tool's would. No verb may stop it, and none may be kept from
# running the cluster by it.
decoy=
plant_stale_lock() {
  [[ -z $decoy ]] || kill "$decoy" 2>/dev/null
  rm -f "$DIR/pgdata/postmaster.pid"
  as_cluster_owner bash -c 'printf "%s\n%s\n%s\n%s\n%s\n127.0.0.1\n" "$$" "$2" "$(date +%s)" "$3" "$2" >"$2/postmaster.pid"
    while :; do sleep 1; done' copy-tool -D "$DIR/pgdata" "$SPECIMEN_PG_PORT" </dev/null 2>/dev/null &
  disown
  for _ in {1..50}; do [[ -s $DIR/pgdata/postmaster.pid ]] && break; sleep 0.1; done
  decoy=$(lock_pid)
  SEEN_PIDS+=("$decoy")
}
while read -r verb; do
  plant_stale_lock
  if native "$verb" -DataDir "$DIR" </dev/null; then ok "$verb with a stale lock file exits 0"; else
    bad "$verb with a stale lock file exits 0"
    show_output
  fi
  check "$verb leaves the program that holds the stale id running" 'running "$decoy"'
  case $verb in
    backup) check "backup with a stale lock file writes an archive" 'archive_holds_marker "$(backup_archive)"' ;;
    start) check "start with a stale lock file brings the service up" '[[ $(health_code) == 200 ]]' ;;
  esac
done <<'EOF'
stop
backup
start
EOF

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
