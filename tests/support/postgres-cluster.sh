#!/bin/sh
# A private PostgreSQL cluster for the server's tests, run as a CTest fixture or by a test:
#   postgres-cluster.sh start STATE   makes and starts it, writes its folder to the file STATE
#   postgres-cluster.sh stop STATE    stops it and removes its folder
#   postgres-cluster.sh pause STATE   stops it and keeps its folder (the database goes away)
#   postgres-cluster.sh resume STATE  starts it again
# It listens only on the Unix socket in its folder; clients connect with
# "host=<folder> user=orvane dbname=postgres". The server refuses to run as root, so under root
# (CI) it runs as the unprivileged user ORVANE_PG_USER (default nobody).
set -eu

command=${1:?start, stop, pause or resume}
state=${2:?state file}
bin=${ORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}
user=${ORVANE_PG_USER:-nobody}

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$folder" && runuser -u "$user" -- "$@")
    else
        (cd "$folder" && "$@")
    fi
}

fail() {
    echo "postgres-cluster: $*" >&2
    [ -f "$folder/log" ] && cat "$folder/log" >&2
    exit 1
}

start_server() {
    # Detached, with no inherited output, so CTest does not wait for it to end.
    as_owner setsid "$bin/pg_ctl" start -w -t 120 -D "$folder/data" -l "$folder/log" \
        -o "-c listen_addresses='' -c unix_socket_directories='$folder' -c fsync=off \
            -c synchronous_commit=off -c full_page_writes=off -c max_connections=300 \
            -c dynamic_shared_memory_type=mmap -c shared_buffers=32MB" \
        </dev/null >/dev/null 2>&1 || fail "pg_ctl could not start the cluster"
}

stop_server() {
    [ -d "$folder/data" ] || return 0
    as_owner "$bin/pg_ctl" stop -w -t 60 -m fast -D "$folder/data" >/dev/null 2>&1 \
        || as_owner "$bin/pg_ctl" stop -w -t 60 -m immediate -D "$folder/data" >/dev/null 2>&1 || true
}

case $command in
start)
    [ -x "$bin/initdb" ] || { folder=/nonexistent; fail "no $bin/initdb (install postgresql-15)"; }
    if [ -f "$state" ]; then # a run that was cut short may have left one
        folder=$(cat "$state")
        stop_server
        case $folder in */orvane-pg.*) rm -rf "$folder" ;; esac
    fi
    mkdir -p "$(dirname "$state")"
    folder=$(mktemp -d "${TMPDIR:-/tmp}/orvane-pg.XXXXXX")
    printf '%s\n' "$folder" >"$state"
    if [ "$(id -u)" -eq 0 ]; then
        id "$user" >/dev/null 2>&1 || fail "no user $user to run the cluster as"
        chown "$user" "$folder"
        chmod 755 "$folder"
    fi
    as_owner "$bin/initdb" -D "$folder/data" -U orvane --auth=trust --no-locale -E UTF8 --no-sync \
        >"$folder/log" 2>&1 || fail "initdb failed"
    [ "$(id -u)" -eq 0 ] && chown "$user" "$folder/log"
    start_server
    ;;
stop)
    [ -f "$state" ] || exit 0
    folder=$(cat "$state")
    stop_server
    case $folder in */orvane-pg.*) rm -rf "$folder" ;; esac
    rm -f "$state"
    ;;
pause)
    folder=$(cat "$state")
    stop_server
    ;;
resume)
    folder=$(cat "$state")
    start_server
    ;;
*)
    echo "postgres-cluster: unknown command $command" >&2
    exit 2
    ;;
esac
