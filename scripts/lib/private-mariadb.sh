# shellcheck shell=bash
# A private MariaDB server for the demo: its own data directory and socket in
# DIR, no networking, a database "ov_development" with a small table, and the
# account the manager's settings name. Source this file, then:
#
#   start_private_mariadb DIR USER PASSWORD
#   stop_private_mariadb DIR
#
# start exports MYSQL_UNIX_PORT and MYSQL_HOME so that the clients the manager
# starts reach this server, and records the server's process id in
# DIR/mariadbd.pid. The password goes to the server on the client's standard
# input, never on a command line.

_private_mariadb_alive() { # PID: running (not a zombie) and a MariaDB server
  local pid=$1 state
  [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ] || return 1
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
    mariadbd | mysqld) return 0 ;;
    *) return 1 ;;
  esac
}

_private_mariadb_sql_string() { # TEXT -> 'TEXT' with quotes and backslashes escaped
  local text=${1//\\/\\\\}
  text=${text//\'/\\\'}
  printf "'%s'" "$text"
}

start_private_mariadb() {
  local dir=${1:?usage: start_private_mariadb DIR USER PASSWORD}
  local user=${2:?usage: start_private_mariadb DIR USER PASSWORD}
  local password=${3-}
  local admin server pid i
  admin=$(id -un)
  server=$(command -v mariadbd || echo /usr/sbin/mariadbd)

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/mariadbd.pid" ] && _private_mariadb_alive "$(cat "$dir/mariadbd.pid")"; then
    echo "private MariaDB already runs in $dir" >&2
    return 1
  fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$admin" --skip-test-db \
      >"$dir/install.log" 2>&1 || {
      echo "mariadb-install-db failed, see $dir/install.log" >&2
      return 1
    }
  fi

  "$server" --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --skip-networking --user="$admin" --pid-file="$dir/data/server.pid" \
    --innodb-buffer-pool-size=16M >"$dir/server.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/mariadbd.pid"

  for ((i = 0; i < 600; i++)); do
    mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u "$admin" ping \
      >/dev/null 2>&1 && break
    if ! _private_mariadb_alive "$pid"; then
      echo "mariadbd ended at start, see $dir/server.log" >&2
      return 1
    fi
    sleep 0.05
  done
  if ((i == 600)); then
    echo "mariadbd did not answer, see $dir/server.log" >&2
    stop_private_mariadb "$dir"
    return 1
  fi

  # The system's option files name the system socket and win over
  # MYSQL_UNIX_PORT; MYSQL_HOME/my.cnf is read after them.
  mkdir -p "$dir/client"
  printf '[client-server]\nsocket=%s\n' "$dir/mysqld.sock" >"$dir/client/my.cnf"
  export MYSQL_UNIX_PORT="$dir/mysqld.sock"
  export MYSQL_HOME="$dir/client"

  local account identified
  account="$(_private_mariadb_sql_string "$user")@'localhost'"
  identified="IDENTIFIED BY $(_private_mariadb_sql_string "$password")"
  if [ "$user" = root ]; then
    # Keeps the socket login this script administers the server with.
    identified="IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD($(_private_mariadb_sql_string "$password"))"
  fi
  # Its messages may quote the password: the log is for this user only.
  (umask 077 && mariadb --no-defaults --socket="$dir/mysqld.sock" -u "$admin" \
    --default-character-set=utf8mb4 >"$dir/setup.log" 2>&1) <<SQL || {
-- Anonymous accounts would let any password in through ''@localhost.
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE DATABASE IF NOT EXISTS ov_development CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS ov_development.notes (
  id INT PRIMARY KEY,
  body VARCHAR(200)
) CHARACTER SET utf8mb4;
INSERT IGNORE INTO ov_development.notes VALUES
  (1, 'first note'), (2, 'Привіт, світе'), (3, 'Здравствуй, мир');
CREATE USER IF NOT EXISTS $account;
ALTER USER $account $identified;
GRANT ALL ON ov_development.* TO $account;
SQL
    echo "setting up ov_development failed, see $dir/setup.log" >&2
    stop_private_mariadb "$dir"
    return 1
  }
}

stop_private_mariadb() {
  local dir=${1:?usage: stop_private_mariadb DIR}
  local pid i
  [ -f "$dir/mariadbd.pid" ] || return 0
  pid=$(cat "$dir/mariadbd.pid")
  if [ -n "$pid" ] && _private_mariadb_alive "$pid"; then
    kill -TERM "$pid"
    for ((i = 0; i < 1200; i++)); do
      _private_mariadb_alive "$pid" || break
      sleep 0.05
    done
    if _private_mariadb_alive "$pid"; then
      echo "mariadbd $pid did not end within 60 s" >&2
      return 1
    fi
  fi
  # Reaps it when this shell started it.
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/mariadbd.pid"
}
