#!/usr/bin/env bash
# run-in-session.sh MODE COMMAND [ARGS...]
#
# Runs COMMAND inside a private desktop session and tears the session down afterwards. The
# session has its own session bus, started from this folder's configuration, so no test ever
# reaches (or autolaunches) a user's bus. MODE:
#   dunst        the bus, an Xvfb display and dunst owning org.freedesktop.Notifications, plus a
#                dbus-monitor that records every Notify call (TALLYGLASS_TEST_NOTIFY_LOG)
#   empty        the bus alone: nobody owns the notification name and nothing can activate it
#   activatable  a bus that can activate org.freedesktop.Notifications; the service it would
#                start only touches TALLYGLASS_TEST_ACTIVATION_MARKER, sleeps for
#                TALLYGLASS_TEST_ACTIVATION_DELAY seconds (default 0) and exits with status 3
# COMMAND sees DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR (a fresh folder), DISPLAY (dunst mode),
# TALLYGLASS_TEST_SESSION=MODE and TALLYGLASS_TEST_BUS_PID (the bus daemon). The script exits
# with COMMAND's status.
set -euo pipefail

mode=${1:?mode: dunst, empty or activatable}
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runtime="$(mktemp -d "${TMPDIR:-/tmp}/tallyglass-session.XXXXXX")"
chmod 700 "$runtime"
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$runtime"
}
trap cleanup EXIT

fail() {
    echo "run-in-session.sh: $*" >&2
    for log in "$runtime"/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# wait_until DESCRIPTION COMMAND...: retries COMMAND for up to ten seconds.
wait_until() {
    local what=$1
    shift
    local tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || fail "timed out waiting for $what"
        sleep 0.05
    done
}

# Nothing may fall back to a user's bus or display while the session starts.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$runtime"
export TALLYGLASS_TEST_SESSION="$mode"

case "$mode" in
    dunst | empty) bus_config="$here/session-bus.conf" ;;
    activatable)
        bus_config="$here/activatable-bus.conf"
        # dbus-daemon passes its environment on to the services it activates.
        export TALLYGLASS_TEST_ACTIVATION_MARKER="$runtime/activated"
        ;;
    *) fail "unknown mode '$mode'" ;;
esac

dbus-daemon --config-file="$bus_config" --address="unix:path=$runtime/bus" --nofork \
    --print-address=3 3>"$runtime/bus-address" 2>"$runtime/dbus-daemon.log" &
pids+=($!)
export TALLYGLASS_TEST_BUS_PID=$!
wait_until "the session bus" test -s "$runtime/bus-address"
DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$runtime/bus-address")"
export DBUS_SESSION_BUS_ADDRESS

if [ "$mode" = dunst ]; then
    # -noreset: a server that resets when its last client leaves can refuse the next one.
    Xvfb -displayfd 4 -screen 0 1024x600x24 -nolisten tcp -noreset \
        4>"$runtime/display" >"$runtime/xvfb.log" 2>&1 &
    pids+=($!)
    wait_until "Xvfb" test -s "$runtime/display"
    export DISPLAY=":$(head -n 1 "$runtime/display")"

    # The recorder first, so that it sees the very first Notify. It prints NameLost for its own
    # name once it has become a monitor.
    export TALLYGLASS_TEST_NOTIFY_LOG="$runtime/notify-calls.log"
    dbus-monitor --address "$DBUS_SESSION_BUS_ADDRESS" \
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
        >"$TALLYGLASS_TEST_NOTIFY_LOG" 2>"$runtime/dbus-monitor.log" &
    pids+=($!)
    wait_until "dbus-monitor" grep -q 'member=NameLost' "$TALLYGLASS_TEST_NOTIFY_LOG"

    dunst -config "$here/dunstrc" >"$runtime/dunst.log" 2>&1 &
    pids+=($!)
    has_owner() {
        dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply=literal \
            --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.Notifications | grep -q true
    }
    wait_until "dunst on the session bus" has_owner
fi

status=0
"$@" || status=$?
exit "$status"
