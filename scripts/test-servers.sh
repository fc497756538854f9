#!/usr/bin/env bash
# Starts or stops throwaway servers for the tests and the local run, on free loopback ports in a
# temporary folder. Each server is started only when asked for; `stop` stops everything that
# `start` recorded in the folder.
#
#   scripts/test-servers.sh start DIR [redis] [redis-cluster] [etcd] [postgres] [mariadb]
#   scripts/test-servers.sh stop DIR
#
# `start` writes DIR/env with SVC_TEST_* variables (source it to find the servers).
set -euo pipefail

cmd=${1:?usage: $0 start|stop DIR [servers...]}
D=${2:?usage: $0 start|stop DIR [servers...]}
shift 2

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

used_ports=" "
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! port_in_use "$p" && ! port_in_use "$((p + 10000))"; then
      used_ports+="$p "
      echo "$p"
      return
    fi
  done
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local secs=$1 what=$2
  shift 2
  local i
  for ((i = 0; i < secs * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "test-servers: $what did not come up in ${secs}s" >&2
  return 1
}

record_pid() { echo "$1" >>"$D/pids"; }
env_line() { echo "export $1=$2" >>"$D/env"; }

start_redis() {
  local p
  p=$(free_port)
  mkdir -p "$D/redis"
  redis-server --port "$p" --bind 127.0.0.1 --save '' --appendonly no --dir "$D/redis" \
    --logfile "$D/redis/log" --daemonize no &
  record_pid $!
  wait_for 10 redis redis-cli -p "$p" ping
  env_line SVC_TEST_REDIS_ADDR "127.0.0.1:$p"
}

start_redis_cluster() {
  local addrs=() p i
  for i in 1 2 3; do
    p=$(free_port)
    mkdir -p "$D/rc$i"
    redis-server --port "$p" --bind 127.0.0.1 --save '' --appendonly no --dir "$D/rc$i" \
      --cluster-enabled yes --cluster-config-file "$D/rc$i/nodes.conf" --cluster-node-timeout 5000 \
      --logfile "$D/rc$i/log" --daemonize no &
    record_pid $!
    wait_for 10 "redis cluster node $i" redis-cli -p "$p" ping
    addrs+=("127.0.0.1:$p")
  done
  redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes >"$D/rc-create.log" 2>&1
  wait_for 20 "redis cluster" bash -c "redis-cli -p ${addrs[0]##*:} cluster info | grep -q cluster_state:ok"
  env_line SVC_TEST_REDIS_CLUSTER_ADDRS "$(IFS=,; echo "${addrs[*]}")"
}

start_etcd() {
  local p q
  p=$(free_port)
  q=$(free_port)
  mkdir -p "$D/etcd"
  ETCD_UNSUPPORTED_ARCH= etcd --name t --data-dir "$D/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$p" --advertise-client-urls "http://127.0.0.1:$p" \
    --listen-peer-urls "http://127.0.0.1:$q" --initial-advertise-peer-urls "http://127.0.0.1:$q" \
    --initial-cluster "t=http://127.0.0.1:$q" >"$D/etcd/log" 2>&1 &
  record_pid $!
  wait_for 20 etcd env ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$p" endpoint health
  env_line SVC_TEST_ETCD_ENDPOINT "127.0.0.1:$p"
}

start_postgres() {
  local p bin
  p=$(free_port)
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  mkdir -p "$D/pg"
  local run=()
  if [ "$(id -u)" = 0 ]; then
    chown postgres:postgres "$D/pg"
    chmod 755 "$D"
    run=(runuser -u postgres --)
  fi
  "${run[@]}" "$bin/initdb" -D "$D/pg/data" -U postgres -A trust --no-sync -E UTF8 >"$D/pg/initdb.log" 2>&1
  "${run[@]}" "$bin/pg_ctl" -D "$D/pg/data" -l "$D/pg/log" -w -t 60 \
    -o "-p $p -k $D/pg -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null
  echo "postgres $bin/pg_ctl $D/pg/data" >>"$D/pg_ctl"
  env_line SVC_TEST_POSTGRES_PORT "$p"
}

start_mariadb() {
  local p
  p=$(free_port)
  mkdir -p "$D/mdb"
  mariadb-install-db --no-defaults --user=root --datadir="$D/mdb/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$D/mdb/install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$D/mdb/data" --socket="$D/mdb/sock" \
    --pid-file="$D/mdb/pid" --port="$p" --bind-address=127.0.0.1 --innodb-buffer-pool-size=64M \
    --skip-log-bin --max-connections=300 --log-error="$D/mdb/err.log" &
  record_pid $!
  wait_for 60 mariadb mariadb-admin --no-defaults --protocol=tcp -h 127.0.0.1 -P "$p" -u root ping
  env_line SVC_TEST_MYSQL_PORT "$p"
}

case "$cmd" in
  start)
    mkdir -p "$D"
    : >"$D/env"
    [ $# -gt 0 ] || set -- redis redis-cluster etcd postgres mariadb
    for s in "$@"; do
      case "$s" in
        redis) start_redis ;;
        redis-cluster) start_redis_cluster ;;
        etcd) start_etcd ;;
        postgres) start_postgres ;;
        mariadb) start_mariadb ;;
        *) echo "test-servers: unknown server $s" >&2; exit 2 ;;
      esac
    done
    ;;
  stop)
    if [ -f "$D/pg_ctl" ]; then
      while read -r user ctl data; do
        if [ "$(id -u)" = 0 ]; then
          runuser -u "$user" -- "$ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
        else
          "$ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
        fi
      done <"$D/pg_ctl"
    fi
    if [ -f "$D/pids" ]; then
      while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$D/pids"
      for _ in $(seq 50); do
        alive=0
        while read -r pid; do kill -0 "$pid" 2>/dev/null && alive=1; done <"$D/pids"
        [ $alive = 0 ] && break
        sleep 0.1
      done
      while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$D/pids"
    fi
    rm -f "$D/pids" "$D/pg_ctl"
    ;;
  *)
    echo "usage: $0 start|stop DIR [servers...]" >&2
    exit 2
    ;;
esac
