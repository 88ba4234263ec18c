#!/usr/bin/env bash
# Throwaway services for the test suites.
#
#   services.sh start STATEDIR   start every service with its state under STATEDIR,
#                                then write STATEDIR/env (export lines for the tests);
#                                SPECIMEN_TEST_SERVICES, when set, names the ones to
#                                start instead (e.g. "postgres redis": no object store)
#   services.sh stop STATEDIR    stop exactly the recorded processes, remove STATEDIR
#
# Each service is a pair of functions, start_<name> and stop_<name>, listed in
# SERVICES. start_<name> records its process id in STATEDIR/<name>.pid and appends
# its variables to STATEDIR/env.part; a new service joins by adding its pair and
# its name to the list. Everything listens on 127.0.0.1 on a free port.
set -euo pipefail

SERVICES=(postgres redis s3)

die() {
  echo "services: $*" >&2
  exit 1
}

# A port nobody uses on this machine, taken below the kernel's ephemeral range so
# outgoing connections do not collide with it. Ports handed out earlier in this
# run are skipped too (they may not be listening yet).
declare -A TAKEN_PORTS=()
free_port() {
  local port i
  for ((i = 0; i < 200; i++)); do
    port=$((20000 + RANDOM % 12000))
    [[ -n ${TAKEN_PORTS[$port]:-} ]] && continue
    if ! ss -Htan "( sport = :$port )" | grep -q .; then
      TAKEN_PORTS[$port]=1
      echo "$port"
      return 0
    fi
  done
  die "no free port found"
}

# The newest installed PostgreSQL server binaries (Debian keeps them per version).
pg_bin_dir() {
  local dir
  dir=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
  [[ -n $dir && -x $dir/postgres ]] || die "PostgreSQL server binaries not found under /usr/lib/postgresql"
  echo "$dir"
}

# PostgreSQL refuses to run as root: then the cluster belongs to the unprivileged
# "postgres" account that the postgresql package creates.
pg_os_user() {
  if [[ $(id -u) == 0 ]]; then echo postgres; fi
}

as_pg_user() {
  local user
  user=$(pg_os_user)
  if [[ -n $user ]]; then
    (cd / && runuser -u "$user" -- "$@")
  else
    "$@"
  fi
}

record_pid() { echo "$2" >"$STATEDIR/$1.pid"; }

# True when PID runs. A process that has exited but was not yet reaped by its
# parent (a zombie) counts as gone.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# True when PID is alive and its command line holds WORD, so that a recorded id
# which the system has since handed to another program is left alone.
pid_is() {
  [[ $1 =~ ^[0-9]+$ ]] && alive "$1" &&
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2"
}

# Stops the given process ids: TERM (or the signal given), up to 20 s, then KILL.
stop_pids() {
  local signal=$1 pid i running
  shift
  for pid in "$@"; do kill "-$signal" "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    running=0
    for pid in "$@"; do alive "$pid" && running=1; done
    ((running)) || return 0
    sleep 0.2
  done
  for pid in "$@"; do
    if alive "$pid"; then
      echo "services: pid $pid did not stop, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

start_postgres() {
  local bin port data user i
  bin=$(pg_bin_dir)
  user=$(pg_os_user)
  data=$STATEDIR/pg/data
  mkdir -p "$STATEDIR/pg"
  [[ -n $user ]] && chown "$user:" "$STATEDIR/pg"
  as_pg_user "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
    >"$STATEDIR/pg/initdb.log" 2>&1 || {
    cat "$STATEDIR/pg/initdb.log" >&2
    die "initdb failed"
  }
  # Speed over durability: the cluster lives for one test run.
  cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$STATEDIR/pg'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
shared_buffers = 128MB
log_min_messages = warning
log_timezone = 'Asia/Shanghai'
timezone = 'Asia/Shanghai'
include_if_exists = 'port.conf'
EOF
  # A port may be taken between the check and the bind: try a few. The port is
  # kept in the configuration, so a test that restarts the cluster gets it too.
  for ((i = 0; i < 5; i++)); do
    port=$(free_port)
    echo "port = $port" >"$data/port.conf"
    [[ -n $user ]] && chown "$user:" "$data/port.conf"
    if as_pg_user "$bin/pg_ctl" -D "$data" -l "$STATEDIR/pg/postgres.log" -w -t 60 start >/dev/null; then
      break
    fi
    port=
  done
  [[ -n $port ]] || {
    tail -n 30 "$STATEDIR/pg/postgres.log" >&2
    die "PostgreSQL did not start"
  }
  record_pid postgres "$(head -n 1 "$data/postmaster.pid")"
  for ((i = 0; i < 100; i++)); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.2
  done
  "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" || die "PostgreSQL does not answer on port $port"
  cat >>"$STATEDIR/env.part" <<EOF
export SPECIMEN_TEST_PG_URL='postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable'
export SPECIMEN_TEST_PG_BIN='$bin'
export SPECIMEN_TEST_PG_DATA='$data'
export SPECIMEN_TEST_PG_USER='$user'
EOF
  echo "services: PostgreSQL on 127.0.0.1:$port (pid $(cat "$STATEDIR/postgres.pid"))"
}

stop_postgres() {
  local data=$STATEDIR/pg/data pids=() pid
  [[ -f $STATEDIR/postgres.pid ]] && pids+=("$(cat "$STATEDIR/postgres.pid")")
  # A test may restart the cluster: its own lock file names the current postmaster.
  [[ -f $data/postmaster.pid ]] && pids+=("$(head -n 1 "$data/postmaster.pid")")
  local live=()
  for pid in "${pids[@]}"; do
    pid_is "$pid" "$data" && [[ ! " ${live[*]} " == *" $pid "* ]] && live+=("$pid")
  done
  pids=("${live[@]}")
  ((${#pids[@]})) || return 0
  # SIGINT is PostgreSQL's fast shutdown: open sessions are ended, not waited for.
  stop_pids INT "${pids[@]}"
  echo "services: stopped PostgreSQL (pid ${pids[*]})"
}

start_redis() {
  local port pid i j
  mkdir -p "$STATEDIR/redis"
  for ((i = 0; i < 5; i++)); do
    port=$(free_port)
    cat >"$STATEDIR/redis/redis.conf" <<EOF
bind 127.0.0.1
port $port
dir $STATEDIR/redis
save ""
appendonly no
daemonize no
logfile ""
EOF
    redis-server "$STATEDIR/redis/redis.conf" >"$STATEDIR/redis/redis.log" 2>&1 </dev/null &
    pid=$!
    record_pid redis "$pid"
    for ((j = 0; j < 50; j++)); do
      alive "$pid" || break
      [[ $(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]] && break 2
      sleep 0.1
    done
    stop_pids TERM "$pid"
    rm -f "$STATEDIR/redis.pid"
    port=
  done
  [[ -n $port ]] || {
    tail -n 30 "$STATEDIR/redis/redis.log" >&2
    die "Redis did not start"
  }
  echo "export SPECIMEN_TEST_REDIS_ADDR='127.0.0.1:$port'" >>"$STATEDIR/env.part"
  echo "services: Redis on 127.0.0.1:$port (pid $pid)"
}

stop_redis() {
  [[ -f $STATEDIR/redis.pid ]] || return 0
  local pid
  pid=$(cat "$STATEDIR/redis.pid")
  pid_is "$pid" redis-server || return 0
  stop_pids TERM "$pid"
  echo "services: stopped Redis (pid $pid)"
}

# The object store: the SigV4-checking front (tests/support/s3/front.js) before an S3 server
# in the same node process, with the objects under STATEDIR/s3/data. Its npm packages are
# installed by the test command (npm ci in tests/support/s3).
S3_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/s3" && pwd)
start_s3() {
  local port pid i j access secret
  [[ -d $S3_DIR/node_modules ]] || die "npm packages missing: run npm ci in $S3_DIR"
  mkdir -p "$STATEDIR/s3/data"
  access=specimen-test
  secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  for ((i = 0; i < 5; i++)); do
    port=$(free_port)
    node "$S3_DIR/front.js" --port "$port" --dir "$STATEDIR/s3/data" \
      --access "$access" --secret "$secret" >"$STATEDIR/s3/front.log" 2>&1 </dev/null &
    pid=$!
    record_pid s3 "$pid"
    for ((j = 0; j < 150; j++)); do
      alive "$pid" || break
      grep -qx "ready $port" "$STATEDIR/s3/front.log" && break 2
      sleep 0.1
    done
    stop_pids TERM "$pid"
    rm -f "$STATEDIR/s3.pid"
    port=
  done
  [[ -n $port ]] || {
    tail -n 30 "$STATEDIR/s3/front.log" >&2
    die "the S3 front did not start"
  }
  cat >>"$STATEDIR/env.part" <<EOF
export SPECIMEN_TEST_S3_ENDPOINT='127.0.0.1:$port'
export SPECIMEN_TEST_S3_ACCESS='$access'
export SPECIMEN_TEST_S3_SECRET='$secret'
export SPECIMEN_TEST_S3_SUPPORT='$S3_DIR'
EOF
  echo "services: S3 front on 127.0.0.1:$port (pid $pid)"
}

stop_s3() {
  [[ -f $STATEDIR/s3.pid ]] || return 0
  local pid
  pid=$(cat "$STATEDIR/s3.pid")
  pid_is "$pid" front.js || return 0
  stop_pids TERM "$pid"
  echo "services: stopped the S3 front (pid $pid)"
}

start_all() {
  mkdir -p "$STATEDIR"
  # The cluster's OS user must be able to reach its folder inside STATEDIR.
  chmod 755 "$STATEDIR"
  : >"$STATEDIR/env.part"
  local svc wanted=()
  read -ra wanted <<<"${SPECIMEN_TEST_SERVICES:-${SERVICES[*]}}"
  for svc in "${wanted[@]}"; do
    [[ " ${SERVICES[*]} " == *" $svc "* ]] ||
      die "SPECIMEN_TEST_SERVICES names $svc; the services are ${SERVICES[*]}"
  done
  # A service that fails to start takes down the ones started before it.
  trap 'stop_all' EXIT
  # In the order of SERVICES, whatever the order of the names.
  for svc in "${SERVICES[@]}"; do
    if [[ " ${wanted[*]} " == *" $svc "* ]]; then "start_$svc"; fi
  done
  echo "export TZ='Asia/Shanghai'" >>"$STATEDIR/env.part"
  mv "$STATEDIR/env.part" "$STATEDIR/env"
  trap - EXIT
}

stop_all() {
  local i
  for ((i = ${#SERVICES[@]} - 1; i >= 0; i--)); do
    "stop_${SERVICES[i]}" || true
  done
}

[[ $# == 2 ]] || die "usage: services.sh start|stop STATEDIR"
STATEDIR=$(realpath -m "$2")

case $1 in
  start) start_all ;;
  stop)
    [[ -d $STATEDIR ]] || exit 0
    stop_all
    rm -rf "$STATEDIR"
    ;;
  *) die "usage: services.sh start|stop STATEDIR" ;;
esac
