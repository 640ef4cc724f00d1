#!/bin/sh
# A private PulseAudio daemon for the tests that need sound, run as a CTest fixture:
#   sound-server.sh start STATE   starts it and writes its folder to the file STATE
#   sound-server.sh stop STATE    ends it and removes its folder
# The daemon has one null sink "t" (the default sink, so its monitor is the default monitor) and
# listens on <folder>/s; clients use PULSE_SERVER=unix:<folder>/s. It runs as root too (CI).
set -eu

command=${1:?start or stop}
state=${2:?state file}

stop_server() {
    [ -f "$state" ] || return 0
    folder=$(cat "$state")
    for name in listener daemon; do
        if [ -f "$folder/$name.pid" ]; then
            kill "$(cat "$folder/$name.pid")" 2>/dev/null || true
        fi
    done
    # The daemon leaves within a second of SIGTERM; its folder goes after it.
    tries=0
    while [ -f "$folder/daemon.pid" ] && kill -0 "$(cat "$folder/daemon.pid")" 2>/dev/null \
        && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -f "$folder/daemon.pid" ] && kill -9 "$(cat "$folder/daemon.pid")" 2>/dev/null || true
    case $folder in
    */orvane-sound.*) rm -rf "$folder" ;;
    esac
    rm -f "$state"
}

fail() {
    echo "sound-server: $*" >&2
    [ -f "$folder/log" ] && cat "$folder/log" >&2
    stop_server
    exit 1
}

case $command in
stop)
    stop_server
    ;;
start)
    stop_server # a run that was cut short may have left one
    mkdir -p "$(dirname "$state")"
    folder=$(mktemp -d "${TMPDIR:-/tmp}/orvane-sound.XXXXXX")
    printf '%s\n' "$folder" >"$state"
    export XDG_RUNTIME_DIR="$folder" PULSE_RUNTIME_PATH="$folder" HOME="$folder"
    unset PULSE_SERVER
    # Detached, with no inherited output, so CTest does not wait for it to end.
    setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --load="module-null-sink sink_name=t" \
        --load="module-native-protocol-unix socket=$folder/s auth-anonymous=1" \
        </dev/null >"$folder/log" 2>&1 &
    echo $! >"$folder/daemon.pid"
    tries=0
    until [ -S "$folder/s" ]; do
        kill -0 "$(cat "$folder/daemon.pid")" 2>/dev/null || fail "pulseaudio ended"
        [ $tries -lt 100 ] || fail "pulseaudio did not listen"
        sleep 0.1
        tries=$((tries + 1))
    done
    # An idle null sink renders in two-second steps, so a new client would wait up to two
    # seconds for its first sound; a low-latency listener keeps it running as a busy card runs.
    PULSE_SERVER="unix:$folder/s" setsid parec --device=t.monitor --latency-msec=10 --format=u8 \
        --rate=8000 --channels=1 --raw </dev/null >"$folder/heard" 2>>"$folder/log" &
    echo $! >"$folder/listener.pid"
    tries=0
    until [ -s "$folder/heard" ]; do
        [ $tries -lt 100 ] || fail "the null sink did not run"
        sleep 0.1
        tries=$((tries + 1))
    done
    echo "sound server at unix:$folder/s"
    ;;
*)
    echo "usage: sound-server.sh start|stop STATE" >&2
    exit 2
    ;;
esac
