#!/bin/sh
# Runs the local service stack: a PostgreSQL cluster, Redis and the server.
#
#   native.sh start  -DataDir DIR   start the stack, or restart it when it runs
#   native.sh stop   -DataDir DIR   stop what start started (its recorded process ids)
#                                   and the cluster and Redis of DIR however they were
#                                   started
#   native.sh backup -DataDir DIR   write a pg_dump archive to DIR/backups, from the
#                                   running cluster, else from one started just for it;
#                                   a name already taken gets a suffix, never overwritten
#
# Exit status 0 means success; progress is printed as plain lines; secrets are
# never printed. Everything lives under DIR:
#   server.env         the server's environment (mode 0600), made on the first start
#   pgdata/            the PostgreSQL cluster (127.0.0.1, port 5435)
#   redis/             Redis's configuration and snapshot (127.0.0.1, port 6382)
#   logs/              server.log, postgres.log, redis.log
#   run/               one file per started process: its id and its start time
#   backups/           database archives (the server writes its own backups here too)
#   files/, initial-passwords.txt   written by the server itself
#
# Environment overrides (mainly for tests): SPECIMEN_PG_PORT, SPECIMEN_REDIS_PORT,
# SPECIMEN_HTTP_PORT (kept in server.env once used), SPECIMEN_SERVER_BIN,
# SPECIMEN_PG_BIN (PostgreSQL's bin folder), SPECIMEN_HEALTH_TIMEOUT (seconds).
set -eu
umask 022

SCRIPT_DIR=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
REPO_ROOT=$(CDPATH='' cd -- "$SCRIPT_DIR/../.." && pwd -P)

say() { printf '%s\n' "$*"; }
fail() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}
usage() {
  printf 'usage: %s start|stop|backup -DataDir DIR\n' "$0" >&2
  exit 2
}
need() { command -v "$1" >/dev/null 2>&1 || fail "$1 is not installed (scripts/install-deps installs it)"; }

# Random bytes as lower-case hex: safe inside URLs and configuration files.
rand_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# --- processes -------------------------------------------------------------

# True when PID runs; an exited process not yet reaped by its parent counts as gone.
alive() {
  _state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $_state in Z*) return 1 ;; esac
  return 0
}

# The start time of process PID in clock ticks since boot (field 22 of
# /proc/PID/stat, counted after the parenthesised command name). A process id
# and its start time together name one process: an id that the system has since
# given to another program does not match the recorded pair.
start_time() {
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 20
}

# record NAME PID: DIR/run/NAME.pid holds the id and the start time.
record() { printf '%s %s\n' "$2" "$(start_time "$2")" >"$RUN_DIR/$1.pid"; }

# The recorded process of NAME when it still runs, else nothing.
recorded_pid() {
  [ -f "$RUN_DIR/$1.pid" ] || return 0
  read -r _pid _started <"$RUN_DIR/$1.pid" || true
  case $_pid in '' | *[!0-9]*) return 0 ;; esac
  if alive "$_pid" && [ "$(start_time "$_pid")" = "$_started" ]; then
    printf '%s\n' "$_pid"
  fi
}

# stop_pid NAME PID SIGNAL SECONDS: signal, wait up to SECONDS, then SIGKILL.
stop_pid() {
  kill "-$3" "$2" 2>/dev/null || true
  _ticks=$(($4 * 5))
  while [ "$_ticks" -gt 0 ] && alive "$2"; do
    sleep 0.2
    _ticks=$((_ticks - 1))
  done
  if alive "$2"; then
    say "$1 (pid $2) did not stop within $4 s: killing it"
    kill -KILL "$2" 2>/dev/null || true
    sleep 0.5
  fi
  say "stopped $1 (pid $2)"
}

# stop_service NAME SIGNAL SECONDS: stops the recorded process of NAME, if it runs.
stop_service() {
  _pid=$(recorded_pid "$1")
  rm -f "$RUN_DIR/$1.pid"
  [ -n "$_pid" ] || return 1
  stop_pid "$1" "$_pid" "$2" "$3"
}

port_in_use() {
  command -v ss >/dev/null 2>&1 || return 1
  [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

check_port_free() {
  if port_in_use "$2"; then
    fail "$1 cannot listen on port $2: another program uses it"
  fi
}

# Lines of a log written since line number $2, at most the last 40.
log_tail() {
  [ -f "$1" ] || return 0
  tail -n +"$(($2 + 1))" "$1" | tail -n 40 | sed 's/^/  | /' >&2
}

line_count() {
  if [ -f "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi
}

# --- settings file ---------------------------------------------------------

# The value of KEY in server.env (written as KEY='value'), else nothing.
setting() {
  [ -f "$SETTINGS" ] || return 0
  sed -n "s/^$1=//p" "$SETTINGS" | tail -n 1 | sed "s/^'\(.*\)'\$/\1/"
}

# Writes server.env: the secrets are made once and then kept, ports come from the
# environment, else the file, else the defaults. Lines the script does not manage
# (MINIO_*, ADMIN_DIST, SEED_PASSWORD_* added by hand) are kept as they are.
write_settings() {
  _created=
  [ -f "$SETTINGS" ] || _created=1
  DB_PASSWORD=$(setting SPECIMEN_DB_PASSWORD)
  [ -n "$DB_PASSWORD" ] || DB_PASSWORD=$(rand_hex 24)
  _jwt=$(setting JWT_SECRET)
  [ -n "$_jwt" ] || _jwt=$(rand_hex 32)
  redis_settings
  [ -n "$REDIS_PASSWORD_VALUE" ] || REDIS_PASSWORD_VALUE=$(rand_hex 24)

  PG_PORT=${SPECIMEN_PG_PORT:-$(setting SPECIMEN_PG_PORT)}
  PG_PORT=${PG_PORT:-5435}
  HTTP_ADDR_VALUE=$(setting HTTP_ADDR)
  HTTP_ADDR_VALUE=${HTTP_ADDR_VALUE:-:8090}
  if [ -n "${SPECIMEN_HTTP_PORT:-}" ]; then
    HTTP_ADDR_VALUE="${HTTP_ADDR_VALUE%:*}:$SPECIMEN_HTTP_PORT"
  fi
  for _p in "$PG_PORT" "$REDIS_PORT" "${HTTP_ADDR_VALUE##*:}"; do
    case $_p in '' | *[!0-9]*) fail "port '$_p' is not a number" ;; esac
  done

  _tmp="$SETTINGS.tmp"
  umask 077
  {
    if [ -n "$_created" ]; then
      say "# Environment of the server, written by native.sh. Keep this file private."
      say "# The script rewrites the lines it manages at every start; other lines are kept."
    else
      grep -v -E '^(SPECIMEN_DB_PASSWORD|SPECIMEN_PG_PORT|SPECIMEN_REDIS_PORT|HTTP_ADDR|DATABASE_URL|REDIS_ADDR|REDIS_PASSWORD|JWT_SECRET|DATA_DIR)=' "$SETTINGS" || true
    fi
    say "SPECIMEN_DB_PASSWORD='$DB_PASSWORD'"
    say "SPECIMEN_PG_PORT='$PG_PORT'"
    say "SPECIMEN_REDIS_PORT='$REDIS_PORT'"
    say "HTTP_ADDR='$HTTP_ADDR_VALUE'"
    say "DATABASE_URL='postgres://specimen:$DB_PASSWORD@127.0.0.1:$PG_PORT/specimen?sslmode=disable'"
    say "REDIS_ADDR='127.0.0.1:$REDIS_PORT'"
    say "REDIS_PASSWORD='$REDIS_PASSWORD_VALUE'"
    say "JWT_SECRET='$_jwt'"
    say "DATA_DIR='$DIR'"
  } >"$_tmp"
  umask 022
  chmod 600 "$_tmp"
  mv -f "$_tmp" "$SETTINGS"
  if [ -n "$_created" ]; then
    say "settings: created $SETTINGS (secrets generated)"
  else
    say "settings: $SETTINGS"
  fi
}

# Redis's port and password as the settings give them, without changing the file
# (the password is empty before the first start).
redis_settings() {
  REDIS_PORT=${SPECIMEN_REDIS_PORT:-$(setting SPECIMEN_REDIS_PORT)}
  REDIS_PORT=${REDIS_PORT:-6382}
  REDIS_PASSWORD_VALUE=$(setting REDIS_PASSWORD)
}

# Reads the ports and secrets of an existing settings file without changing it.
read_settings() {
  [ -f "$SETTINGS" ] || fail "$SETTINGS does not exist: run start first"
  DB_PASSWORD=$(setting SPECIMEN_DB_PASSWORD)
  PG_PORT=${SPECIMEN_PG_PORT:-$(setting SPECIMEN_PG_PORT)}
  PG_PORT=${PG_PORT:-5435}
}

# --- PostgreSQL ------------------------------------------------------------

find_pg_bin() {
  if [ -n "${SPECIMEN_PG_BIN:-}" ]; then
    PG_BIN=$SPECIMEN_PG_BIN
  elif [ -f "$PGDATA_DIR/PG_VERSION" ] && [ -x "/usr/lib/postgresql/$(cat "$PGDATA_DIR/PG_VERSION")/bin/postgres" ]; then
    # An existing cluster needs the server version that created it.
    PG_BIN=/usr/lib/postgresql/$(cat "$PGDATA_DIR/PG_VERSION")/bin
  else
    PG_BIN=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
  fi
  [ -x "$PG_BIN/postgres" ] || fail "PostgreSQL server programs not found (scripts/install-deps installs them)"
}

# PostgreSQL refuses to run as root: then the cluster belongs to the unprivileged
# "postgres" account that the postgresql package creates.
as_pg() {
  if [ -n "$PG_OS_USER" ]; then
    (cd / && runuser -u "$PG_OS_USER" -- "$@")
  else
    "$@"
  fi
}

init_postgres() {
  if [ -f "$PGDATA_DIR/PG_VERSION" ]; then return 0; fi
  if [ -d "$PGDATA_DIR" ] && [ -n "$(ls -A "$PGDATA_DIR")" ]; then
    fail "$PGDATA_DIR holds files but no database cluster: move it away and start again"
  fi
  mkdir -p "$PGDATA_DIR"
  chmod 700 "$PGDATA_DIR"
  if [ -n "$PG_OS_USER" ]; then
    chown "$PG_OS_USER:" "$PGDATA_DIR"
    as_pg test -w "$PGDATA_DIR" ||
      fail "the $PG_OS_USER account cannot reach $PGDATA_DIR: choose a data folder whose parent folders others may enter"
  fi
  say "postgres: initialising a new cluster in $PGDATA_DIR"
  _log=$LOG_DIR/initdb.log
  if ! as_pg "$PG_BIN/initdb" -D "$PGDATA_DIR" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$_log" 2>&1; then
    log_tail "$_log" 0
    fail "initdb failed"
  fi
  # The socket lives inside the cluster's own folder (mode 0700), so only the
  # cluster's owner reaches the trusted local superuser; TCP needs a password.
  cat >"$PGDATA_DIR/pg_hba.conf" <<'EOF'
# TYPE  DATABASE  USER      ADDRESS       METHOD
local   all       postgres                trust
host    all       all       127.0.0.1/32  scram-sha-256
host    all       all       ::1/128       scram-sha-256
EOF
  printf '%s\n' "include_if_exists = 'specimen.conf'" >>"$PGDATA_DIR/postgresql.conf"
}

# The target of the link /proc/PID/NAME. Root may not read the links of another
# account's processes (a container without ptrace rights): the cluster's own
# account always may read its processes' links.
proc_link() {
  readlink "/proc/$1/$2" 2>/dev/null && return 0
  [ -n "$PG_OS_USER" ] || return 1
  as_pg readlink "/proc/$1/$2" 2>/dev/null
}

# True when process PID runs the PostgreSQL server program in the data folder:
# the postmaster and its children all work in the folder they serve. A program
# that was replaced on disk while it ran shows as "... (deleted)".
works_in_cluster() {
  [ "$(proc_link "$1" cwd)" = "$PGDATA_DIR" ] || return 1
  case $(proc_link "$1" exe) in
    */postgres | */postgres' (deleted)') alive "$1" ;;
    *) return 1 ;;
  esac
}

# The postmaster of the data folder when one runs, else nothing, however it was
# started. The cluster's lock file (postmaster.pid) names it; the file outlives a
# crash and its id may since belong to another program, so the id counts only
# while it is a PostgreSQL server working in this folder whose parent is not
# one (that would make it a child of the postmaster, not the postmaster).
cluster_pid() {
  _lock_pid=$(head -n 1 "$PGDATA_DIR/postmaster.pid" 2>/dev/null) || return 0
  case $_lock_pid in '' | *[!0-9]*) return 0 ;; esac
  works_in_cluster "$_lock_pid" || return 0
  _parent=$(ps -o ppid= -p "$_lock_pid" 2>/dev/null | tr -d ' ')
  if [ -n "$_parent" ] && works_in_cluster "$_parent"; then return 0; fi
  printf '%s\n' "$_lock_pid"
}

# The port in the cluster's lock file: where the running cluster listens, which
# need not be the port of the settings when the cluster was started by hand.
cluster_port() {
  sed -n 4p "$PGDATA_DIR/postmaster.pid" 2>/dev/null | tr -d ' '
}

# True when any PostgreSQL process still works in the data folder: a postmaster
# that the lock file does not name, or server processes that outlived theirs.
cluster_in_use() {
  # find compares link targets with a pattern: the folder's own pattern
  # characters are escaped. It runs as the cluster's account, which sees the
  # links of its own processes (see proc_link).
  _pattern=$(printf '%s\n' "$PGDATA_DIR" | sed 's/[][*?\\]/\\&/g')
  _found=$(as_pg find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/cwd' -lname "$_pattern" -printf '%h\n' 2>/dev/null |
    while read -r _proc; do
      if works_in_cluster "${_proc#/proc/}"; then
        echo "${_proc#/proc/}"
        break
      fi
    done)
  [ -n "$_found" ]
}

# A lock file left by a cluster that no longer runs keeps PostgreSQL from
# starting when its id now belongs to another live program. Once no PostgreSQL
# process works in the folder, the file protects nothing and goes; otherwise
# PostgreSQL's own checks decide.
clear_stale_lock() {
  [ -f "$PGDATA_DIR/postmaster.pid" ] || return 0
  cluster_in_use && return 0
  say "postgres: removing the lock file of a cluster that no longer runs"
  rm -f "$PGDATA_DIR/postmaster.pid"
}

# Starts the cluster; callers make sure that none runs in the folder.
start_postgres() {
  init_postgres
  _running=$(cluster_pid)
  [ -z "$_running" ] || fail "a PostgreSQL cluster already runs in $PGDATA_DIR (pid $_running)"
  check_port_free postgres "$PG_PORT"
  clear_stale_lock
  # Settings that may change between starts (port, socket folder) are rewritten.
  cat >"$PGDATA_DIR/specimen.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$PGDATA_DIR'
password_encryption = 'scram-sha-256'
EOF
  _log=$LOG_DIR/postgres.log
  touch "$_log"
  [ -z "$PG_OS_USER" ] || chown "$PG_OS_USER:" "$_log" "$PGDATA_DIR/specimen.conf"
  _from=$(line_count "$_log")
  if ! as_pg "$PG_BIN/pg_ctl" -D "$PGDATA_DIR" -l "$_log" -w -t 120 start >/dev/null 2>&1; then
    log_tail "$_log" "$_from"
    # pg_ctl gives up after its time limit while the server may still be coming
    # up: none ran before, so one that runs now is the one pg_ctl started.
    _late=$(cluster_pid)
    [ -z "$_late" ] || stop_pid postgres "$_late" INT 60
    fail "PostgreSQL did not start (log: $_log)"
  fi
  _pid=$(head -n 1 "$PGDATA_DIR/postmaster.pid")
  record postgres "$_pid"
  say "postgres: running on 127.0.0.1:$PG_PORT (pid $_pid)"
}

# Creates the role and database on the first start and sets the role's password
# from the settings file on every start, so the two never disagree.
prepare_database() {
  as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGDATA_DIR" -p "$PG_PORT" -U postgres -d postgres >/dev/null <<EOF
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'specimen') THEN CREATE ROLE specimen LOGIN; END IF;
END \$\$;
ALTER ROLE specimen WITH LOGIN PASSWORD '$DB_PASSWORD';
SELECT 'CREATE DATABASE specimen OWNER specimen ENCODING ''UTF8'' TEMPLATE template0'
WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'specimen') \gexec
EOF
}

# Stops the cluster of the data folder: the postmaster that start recorded, else
# the one the cluster's lock file names, so that a cluster restarted by hand (the
# record then names a process that is gone) is still found and stopped.
stop_postgres() {
  _pg_pid=$(recorded_pid postgres)
  [ -n "$_pg_pid" ] || _pg_pid=$(cluster_pid)
  rm -f "$RUN_DIR/postgres.pid"
  [ -n "$_pg_pid" ] || return 1
  # SIGINT is PostgreSQL's fast shutdown: open sessions are ended, not waited for.
  stop_pid postgres "$_pg_pid" INT 60
}

# --- Redis -----------------------------------------------------------------

start_redis() {
  mkdir -p "$REDIS_DIR"
  check_port_free redis "$REDIS_PORT"
  _conf=$REDIS_DIR/redis.conf
  # The file holds the password: private from its creation on.
  umask 077
  cat >"$_conf" <<EOF
bind 127.0.0.1
port $REDIS_PORT
protected-mode yes
requirepass "$REDIS_PASSWORD_VALUE"
dir "$REDIS_DIR"
daemonize no
logfile ""
save 3600 1 300 100 60 10000
appendonly no
EOF
  umask 022
  _log=$LOG_DIR/redis.log
  _from=$(line_count "$_log")
  redis-server "$_conf" >>"$_log" 2>&1 </dev/null &
  _pid=$!
  record redis "$_pid"
  _ticks=100
  while :; do
    if ! alive "$_pid"; then
      log_tail "$_log" "$_from"
      fail "Redis exited at start (log: $_log)"
    fi
    _answer=$(REDISCLI_AUTH=$REDIS_PASSWORD_VALUE redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null || true)
    [ "$_answer" = PONG ] && break
    _ticks=$((_ticks - 1))
    if [ "$_ticks" -le 0 ]; then
      log_tail "$_log" "$_from"
      fail "Redis does not answer on 127.0.0.1:$REDIS_PORT (log: $_log)"
    fi
    sleep 0.2
  done
  say "redis: running on 127.0.0.1:$REDIS_PORT (pid $_pid)"
}

# redis_ask COMMAND...: the answer, one field a line, of the Redis on the port of
# the settings, given the password of the settings. A listener that never answers
# is given up after five seconds.
redis_ask() {
  REDISCLI_AUTH=$REDIS_PASSWORD_VALUE timeout 5 redis-cli -h 127.0.0.1 -p "$REDIS_PORT" --raw "$@" 2>/dev/null |
    tr -d '\r'
}

# True when process PID runs, under the name of the Redis server program (Redis
# rewrites its command line but not its name).
runs_redis() {
  case $(ps -o comm= -p "$1" 2>/dev/null) in
    redis-server*) alive "$1" ;;
    *) return 1 ;;
  esac
}

# The Redis that serves the data folder when one runs, else nothing, however it
# was started: the one that listens on the Redis port of the settings AND works
# in DIR/redis (Redis works in its data folder). A Redis of another folder on the
# port is not named, nor is a process found by its name alone.
#  - Redis itself, given the settings' password, names its folder and its process
#    id; the id counts while it runs Redis and, where the listening socket's owner
#    can be seen, owns the socket. (Root without the right to look into other
#    processes sees neither their sockets' owners nor their links: then Redis's
#    own answer has to do.)
#  - Else (another password, CONFIG renamed) the owner of the listening socket
#    counts when its working folder is DIR/redis.
redis_pid() {
  redis_settings
  case $REDIS_PORT in '' | *[!0-9]*) return 0 ;; esac
  _owners=
  if command -v ss >/dev/null 2>&1; then
    _owners=$(ss -Hltnp "sport = :$REDIS_PORT" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d = -f 2 | sort -u)
  fi
  if [ "$(redis_ask CONFIG GET dir | sed -n 2p)" = "$REDIS_DIR" ]; then
    _said=$(redis_ask INFO server | sed -n 's/^process_id://p')
    case $_said in '' | *[!0-9]*) _said= ;; esac
    if [ -n "$_said" ] && runs_redis "$_said"; then
      if [ -z "$_owners" ] || printf '%s\n' "$_owners" | grep -qx "$_said"; then
        printf '%s\n' "$_said"
        return 0
      fi
    fi
  fi
  for _owner in $_owners; do
    if [ "$(readlink "/proc/$_owner/cwd" 2>/dev/null)" = "$REDIS_DIR" ] && runs_redis "$_owner"; then
      printf '%s\n' "$_owner"
      return 0
    fi
  done
}

# Stops the Redis of the data folder: the one that start recorded, else the one
# that serves the folder however it was started (restarted by hand, the record
# names a process that is gone). SIGTERM makes Redis write its snapshot and exit.
stop_redis() {
  _redis=$(recorded_pid redis)
  [ -n "$_redis" ] || _redis=$(redis_pid)
  rm -f "$RUN_DIR/redis.pid"
  [ -n "$_redis" ] || return 1
  stop_pid redis "$_redis" TERM 20
}

# --- server ----------------------------------------------------------------

find_server() {
  if [ -n "${SPECIMEN_SERVER_BIN:-}" ]; then
    SERVER_BIN=$SPECIMEN_SERVER_BIN
  else
    SERVER_BIN=
    for _c in "$SCRIPT_DIR/server" "$SCRIPT_DIR/bin/server" "$REPO_ROOT/build/release/bin/server"; do
      if [ -f "$_c" ] && [ -x "$_c" ]; then
        SERVER_BIN=$_c
        break
      fi
    done
    [ -n "$SERVER_BIN" ] || fail "server program not found: build it (scripts/run) or set SPECIMEN_SERVER_BIN"
  fi
  if [ ! -f "$SERVER_BIN" ] || [ ! -x "$SERVER_BIN" ]; then
    fail "server program $SERVER_BIN is missing or not executable"
  fi
  SERVER_BIN=$(CDPATH='' cd -- "$(dirname -- "$SERVER_BIN")" && pwd -P)/$(basename -- "$SERVER_BIN")
}

# The address to ask for /health: the listening host, or loopback when the
# server listens on every interface.
health_url() {
  _host=${HTTP_ADDR_VALUE%:*}
  case $_host in '' | 0.0.0.0 | '[::]' | '::') _host=127.0.0.1 ;; esac
  printf 'http://%s:%s/health\n' "$_host" "${HTTP_ADDR_VALUE##*:}"
}

start_server() {
  check_port_free server "${HTTP_ADDR_VALUE##*:}"
  _log=$LOG_DIR/server.log
  printf '%s native.sh: starting %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$SERVER_BIN" >>"$_log"
  _from=$(line_count "$_log")
  (
    set -a
    # shellcheck source=/dev/null
    . "$SETTINGS"
    set +a
    # Every idle keep-alive connection holds a descriptor. (dash, bash and
    # busybox sh all know ulimit -n and -H.)
    # shellcheck disable=SC3045
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    exec "$SERVER_BIN"
  ) >>"$_log" 2>&1 </dev/null &
  _pid=$!
  record server "$_pid"
  say "server: started $SERVER_BIN (pid $_pid), log $_log"

  _url=$(health_url)
  _timeout=${SPECIMEN_HEALTH_TIMEOUT:-120}
  _deadline=$(($(date +%s) + _timeout))
  while :; do
    if ! alive "$_pid"; then
      log_tail "$_log" "$_from"
      fail "the server exited during start-up (log: $_log)"
    fi
    _code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$_url" 2>/dev/null || true)
    [ "$_code" = 200 ] && break
    if [ "$(date +%s)" -ge "$_deadline" ]; then
      log_tail "$_log" "$_from"
      fail "$_url did not answer 200 within $_timeout s (last status: ${_code:-none}; log: $_log)"
    fi
    sleep 0.5
  done
  say "server: $_url answers 200"
}

# --- verbs -----------------------------------------------------------------

stop_all() {
  _stopped=
  stop_service server TERM 20 && _stopped=1
  stop_redis && _stopped=1
  stop_postgres && _stopped=1
  [ -n "$_stopped" ] || say "nothing was running"
}

do_start() {
  need curl
  need redis-server
  need redis-cli
  need od
  [ -z "$PG_OS_USER" ] || need runuser
  find_pg_bin
  find_server
  # A second start restarts: whatever the last start left running goes first.
  if [ -n "$(recorded_pid server)$(recorded_pid redis)$(recorded_pid postgres)$(cluster_pid)$(redis_pid)" ]; then
    say "stopping the running stack first"
    stop_all
  fi
  say "data folder: $DIR"
  write_settings
  # A failed start leaves nothing running.
  trap 'say "start failed: stopping what was started"; stop_all' EXIT
  start_postgres
  prepare_database
  start_redis
  start_server
  trap - EXIT
  if [ -f "$DIR/initial-passwords.txt" ]; then
    say "initial passwords: $DIR/initial-passwords.txt"
  fi
  say "stack started"
}

do_stop() {
  stop_all
}

# A cluster found running may still be starting up or recovering (just started
# by hand): wait up to a minute until it accepts connections.
wait_accepting() {
  _ticks=120
  until "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$1" -t 5; do
    _ticks=$((_ticks - 1))
    [ "$_ticks" -gt 0 ] || fail "PostgreSQL does not accept connections on 127.0.0.1:$1"
    sleep 0.5
  done
}

# Creates a new, empty archive file of this second in the backups folder and
# names it in UNFINISHED: specimen-YYYYMMDD-HHMMSS.dump, as the server names its
# own backups there, with -1, -2, ... before ".dump" when a backup of the same
# second has the name. With noclobber the shell creates a file that does not
# exist exclusively (O_EXCL), so two backups at once never get the same name;
# a name it opened without creating (a link, a device) counts as taken.
# Private from its creation on: an archive holds password hashes.
new_backup_file() {
  mkdir -p "$BACKUP_DIR"
  _base=$BACKUP_DIR/specimen-$(date +%Y%m%d-%H%M%S)
  _try=0
  while [ "$_try" -lt 100 ]; do
    _name=$_base.dump
    [ "$_try" = 0 ] || _name=$_base-$_try.dump
    if (
      set -C
      umask 077
      : >"$_name"
    ) 2>/dev/null; then
      if [ -f "$_name" ] && [ ! -L "$_name" ]; then
        UNFINISHED=$_name
        return 0
      fi
    elif [ ! -e "$_name" ] && [ ! -L "$_name" ]; then
      fail "cannot create $_name"
    fi
    _try=$((_try + 1))
  done
  fail "cannot create a backup file: every name of this second is taken"
}

# At the end of a backup: an archive that was not finished goes (an empty or cut
# off file would pass for a backup), and a cluster started for the backup stops.
finish_backup() {
  [ -z "$UNFINISHED" ] || rm -f "$UNFINISHED"
  [ -z "$STARTED_PG" ] || stop_service postgres INT 60
}

do_backup() {
  find_pg_bin
  read_settings
  [ -n "$DB_PASSWORD" ] || fail "$SETTINGS holds no database password"
  [ -f "$PGDATA_DIR/PG_VERSION" ] || fail "no database cluster in $PGDATA_DIR: run start first"
  UNFINISHED=
  STARTED_PG=
  trap finish_backup EXIT
  trap 'exit 1' HUP INT TERM
  # A cluster that runs is used and left running, whoever started it. Only a
  # cluster started here is stopped afterwards, and only while it is still the
  # process started here (its recorded id and start time).
  _pid=$(cluster_pid)
  if [ -n "$_pid" ]; then
    _port=$(cluster_port)
    case $_port in '' | *[!0-9]*) _port=$PG_PORT ;; esac
    say "postgres: using the running cluster (pid $_pid, port $_port)"
  else
    [ -z "$PG_OS_USER" ] || need runuser
    say "postgres is not running: starting it for the backup"
    # A failed start stops what it may have started itself; from here on the
    # recorded postmaster is the one this backup started.
    start_postgres
    STARTED_PG=1
    _port=$PG_PORT
  fi
  wait_accepting "$_port"
  new_backup_file
  if ! PGPASSWORD=$DB_PASSWORD PGCONNECT_TIMEOUT=10 "$PG_BIN/pg_dump" -h 127.0.0.1 -p "$_port" \
    -U specimen -d specimen -Fc -f "$UNFINISHED"; then
    fail "pg_dump failed"
  fi
  say "backup: $UNFINISHED"
  UNFINISHED=
}

# --- arguments ---------------------------------------------------------------

[ $# -ge 1 ] || usage
VERB=$1
shift
DIR=
while [ $# -gt 0 ]; do
  # Option names are case-insensitive, as PowerShell's are.
  case $(printf '%s' "$1" | tr '[:upper:]' '[:lower:]') in
    -datadir | --datadir | --data-dir)
      [ $# -ge 2 ] || usage
      DIR=$2
      shift 2
      ;;
    -datadir=* | --data-dir=*)
      DIR=${1#*=}
      shift
      ;;
    *) usage ;;
  esac
done
[ -n "$DIR" ] || usage
case $VERB in start | stop | backup) ;; *) usage ;; esac

mkdir -p "$DIR"
DIR=$(CDPATH='' cd -- "$DIR" && pwd -P)
SETTINGS=$DIR/server.env
PGDATA_DIR=$DIR/pgdata
REDIS_DIR=$DIR/redis
LOG_DIR=$DIR/logs
RUN_DIR=$DIR/run
BACKUP_DIR=$DIR/backups
mkdir -p "$LOG_DIR" "$RUN_DIR"
PG_OS_USER=
if [ "$(id -u)" = 0 ]; then
  id postgres >/dev/null 2>&1 || fail "running as root needs the postgres account (from the postgresql package)"
  PG_OS_USER=postgres
fi

case $VERB in
  start) do_start ;;
  stop) do_stop ;;
  backup) do_backup ;;
esac
