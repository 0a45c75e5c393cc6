#!/usr/bin/env bash
# The local primary (127.0.0.1:3306) and secondary (127.0.0.1:3307).
#   local-pair.sh start   start both unless something already listens on their ports
#   local-pair.sh stop    stop the ones this script started
#   local-pair.sh env     print export lines for the two password variables
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
INSTANCE="$ROOT/scripts/mariadb-instance.sh"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_one() { # NAME PORT ROLE PASSWORD_VARIABLE
  if "$INSTANCE" running "$1"; then return 0; fi
  if listening "$2"; then
    echo "local-pair: something already listens on 127.0.0.1:$2, using it as the $3" >&2
    return 0
  fi
  if [[ -n "${!4+x}" ]]; then
    MARIADB_INSTANCE_PASSWORD="${!4}" "$INSTANCE" start "$1" "$2" "$3"
  else
    "$INSTANCE" start "$1" "$2" "$3"
  fi
}

password_of() { # NAME PASSWORD_VARIABLE
  if [[ -n "${!2+x}" ]]; then printf '%s' "${!2}"; else "$INSTANCE" password "$1" 2>/dev/null || true; fi
}

case "${1-}" in
  start)
    start_one local-primary 3306 primary BINLOG_SYNC_PRIMARY_PASSWORD
    start_one local-secondary 3307 secondary BINLOG_SYNC_SECONDARY_PASSWORD ;;
  stop)
    "$INSTANCE" stop local-secondary
    "$INSTANCE" stop local-primary ;;
  env)
    printf 'export BINLOG_SYNC_PRIMARY_PASSWORD=%q\n' "$(password_of local-primary BINLOG_SYNC_PRIMARY_PASSWORD)"
    printf 'export BINLOG_SYNC_SECONDARY_PASSWORD=%q\n' "$(password_of local-secondary BINLOG_SYNC_SECONDARY_PASSWORD)" ;;
  *) echo "usage: local-pair.sh start|stop|env" >&2; exit 2 ;;
esac
