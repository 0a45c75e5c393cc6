#!/usr/bin/env bash
# Starts, stops or checks one local MariaDB server in a data folder of its own.
#   mariadb-instance.sh start NAME PORT primary|secondary
#   mariadb-instance.sh stop NAME [--kill]
#   mariadb-instance.sh password NAME
# The root password of an instance comes from MARIADB_INSTANCE_PASSWORD when set
# at its first start, else a random one; it is kept in NAME/root.password (0600).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DATA_ROOT="${BINLOG_SYNC_DATA_DIR:-$ROOT/.local}"
TEMPLATE="$DATA_ROOT/template"

die() { echo "mariadb-instance: $*" >&2; exit 1; }

make_template() {
  mkdir -p "$DATA_ROOT"
  exec 9>"$DATA_ROOT/.template.lock"
  flock 9
  if [[ ! -f "$TEMPLATE/.ready" ]]; then
    rm -rf "$TEMPLATE"
    mariadb-install-db --no-defaults --user=root --datadir="$TEMPLATE/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$DATA_ROOT/template-install.log" 2>&1 \
      || die "mariadb-install-db failed, see $DATA_ROOT/template-install.log"
    touch "$TEMPLATE/.ready"
  fi
  flock -u 9
}

instance_dir() { echo "$DATA_ROOT/instances/$1"; }

is_running() {
  local dir; dir="$(instance_dir "$1")"
  [[ -f "$dir/mariadbd.pid" ]] && kill -0 "$(cat "$dir/mariadbd.pid")" 2>/dev/null
}

client() { # NAME SQL...: runs SQL over the instance's socket as root
  local dir; dir="$(instance_dir "$1")"; shift
  MYSQL_PWD="$(cat "$dir/root.password" 2>/dev/null || true)" \
    mariadb --no-defaults --socket="$dir/mariadbd.sock" -uroot -N -B -e "$*"
}

start() {
  local name="$1" port="$2" role="$3"
  local dir; dir="$(instance_dir "$name")"
  [[ "$role" == primary || "$role" == secondary ]] || die "role must be primary or secondary"
  if is_running "$name"; then
    echo "mariadb-instance: $name already running on port $(cat "$dir/port")"
    return 0
  fi
  make_template
  if [[ ! -d "$dir/data" ]]; then
    mkdir -p "$dir"
    cp -a "$TEMPLATE/data" "$dir/data"
    rm -f "$dir/.initialised"
  fi
  mkdir -p "$dir/tmp"
  local args=(--no-defaults --user=root --datadir="$dir/data" --port="$port"
    --bind-address=127.0.0.1 --socket="$dir/mariadbd.sock" --pid-file="$dir/mariadbd.pid"
    --log-error="$dir/error.log" --tmpdir="$dir/tmp" --skip-name-resolve
    --innodb-buffer-pool-size=64M --max-allowed-packet=256M)
  if [[ "$role" == primary ]]; then
    args+=(--server-id=1 --log-bin=mysql-bin --binlog-format=ROW --binlog-row-image=FULL)
  else
    args+=(--server-id=2)
  fi
  # Further server options for this start (tests), split on spaces.
  if [[ -n "${MARIADB_EXTRA_ARGS-}" ]]; then read -r -a extra <<<"$MARIADB_EXTRA_ARGS"; args+=("${extra[@]}"); fi
  echo "$port" >"$dir/port"
  nohup mariadbd "${args[@]}" >>"$dir/stdout.log" 2>&1 </dev/null &
  local i
  for i in $(seq 1 300); do
    if [[ -S "$dir/mariadbd.sock" ]] && mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" \
         -uroot --password="$(cat "$dir/root.password" 2>/dev/null || true)" ping >/dev/null 2>&1; then
      break
    fi
    sleep 0.1
  done
  is_running "$name" || die "$name did not start, see $dir/error.log"
  if [[ ! -f "$dir/.initialised" ]]; then
    local pw="${MARIADB_INSTANCE_PASSWORD-}"
    if [[ -z "${MARIADB_INSTANCE_PASSWORD+x}" ]]; then
      pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
    fi
    local quoted="${pw//\\/\\\\}"; quoted="${quoted//\'/\\\'}"
    client "$name" "SET sql_log_bin = 0;
      CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
      GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
      ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$quoted';
      ALTER USER 'root'@'localhost' IDENTIFIED BY '$quoted';
      CREATE DATABASE IF NOT EXISTS velmora;
      FLUSH PRIVILEGES;"
    (umask 077; printf '%s' "$pw" >"$dir/root.password")
    touch "$dir/.initialised"
  fi
  echo "mariadb-instance: $name ($role) listening on 127.0.0.1:$port"
}

stop() {
  local name="$1" mode="${2-}"
  local dir; dir="$(instance_dir "$name")"
  is_running "$name" || return 0
  local pid; pid="$(cat "$dir/mariadbd.pid")"
  if [[ "$mode" == --kill ]]; then kill -9 "$pid"; else kill "$pid"; fi
  local i
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$dir/mariadbd.pid"
}

case "${1-}" in
  start) [[ $# -eq 4 ]] || die "usage: start NAME PORT ROLE"; start "$2" "$3" "$4" ;;
  stop) [[ $# -ge 2 ]] || die "usage: stop NAME [--kill]"; stop "$2" "${3-}" ;;
  destroy) [[ $# -eq 2 ]] || die "usage: destroy NAME"; stop "$2"; rm -rf "$(instance_dir "$2")" ;;
  password) [[ $# -eq 2 ]] || die "usage: password NAME"; cat "$(instance_dir "$2")/root.password" ;;
  running) [[ $# -eq 2 ]] || die "usage: running NAME"; is_running "$2" ;;
  *) die "usage: start|stop|destroy|password|running ..." ;;
esac
