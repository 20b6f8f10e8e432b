#!/usr/bin/env bash
# Runs one example briefly over 127.0.0.1 and checks what it printed.
#
#   run-example.sh chat         SERVER CLIENT
#   run-example.sh filetransfer RECEIVER SENDER
#   run-example.sh telemetry    MONITOR FEED
#   run-example.sh usage        SERVER... -- CLIENT...
#
# `usage` checks that every program prints its usage for --help (exit 0,
# nothing opened) and for missing arguments (exit 2), and that every
# server says so when its port is in use.
#
# The server side starts in the background, the client side runs in the
# foreground; every step is bounded with `timeout`, and whatever is still
# running at the end is killed.
set -euo pipefail

example=$1
server=${2:-}
client=${3:-}
limit=30  # seconds for any one program

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run-example $example: $*" >&2
  for log in "$work"/*.log; do
    [ -e "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    cat "$log" >&2
  done
  exit 1
}

# Starts a program in the background with its output in $work/NAME.log.
start() {
  local name=$1
  shift
  timeout "$limit" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}

# Waits (bounded) until a log holds a line matching a pattern.
await_line() {
  local log=$1 pattern=$2
  for _ in $(seq 1 $((limit * 10))); do
    grep -q -- "$pattern" "$work/$log.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line '$pattern' in $log.log"
}

expect_line() {
  local log=$1 pattern=$2
  grep -q -- "$pattern" "$work/$log.log" || fail "no line '$pattern' in $log.log"
}

case $example in
  chat)
    # Port 0: the server takes one the system picks and prints it.
    start server "$server" 0 2
    await_line server "listening on port"
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/server.log")
    # alice waits for one message; bob joins after her and says hello.
    start alice "$client" 127.0.0.1 "$port" alice 1
    await_line server "alice joined"
    timeout "$limit" "$client" 127.0.0.1 "$port" bob 0 "hello, <everyone>" >"$work/bob.log" 2>&1 ||
      fail "bob failed"
    wait "${pids[1]}" || fail "alice failed"
    wait "${pids[0]}" || fail "the server failed"
    expect_line alice '^bob: hello, <everyone>$'
    expect_line server '^bob: hello, <everyone>$'
    expect_line server '^alice left$'
    ;;
  filetransfer)
    head -c 3000000 /dev/urandom >"$work/input.bin"
    start receiver "$server" 0 "$work/output.bin" 4096
    await_line receiver "listening on port"
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/receiver.log")
    timeout "$limit" "$client" 127.0.0.1 "$port" "$work/input.bin" 4096 >"$work/sender.log" 2>&1 ||
      fail "the sender failed"
    wait "${pids[0]}" || fail "the receiver failed"
    cmp "$work/input.bin" "$work/output.bin" || fail "the file arrived changed"
    expect_line sender "(100%)"
    expect_line receiver "received 3000000 of 3000000 bytes (100%)"
    ;;
  telemetry)
    start monitor "$server" 0
    await_line monitor "listening on port"
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/monitor.log")
    timeout "$limit" "$client" 127.0.0.1 "$port" 10 20 >"$work/feed.log" 2>&1 || fail "the feed failed"
    wait "${pids[0]}" || fail "the monitor failed"
    expect_line monitor "^reading 9: "
    expect_line monitor "^feed ended after 10 readings, 0 missing$"
    ;;
  usage)
    shift
    servers=()
    clients=()
    side=servers
    for program in "$@"; do
      if [ "$program" = "--" ]; then
        side=clients
      elif [ "$side" = servers ]; then
        servers+=("$program")
      else
        clients+=("$program")
      fi
    done
    for program in "${servers[@]}" "${clients[@]}"; do
      name=$(basename "$program")
      timeout 5 "$program" --help >"$work/$name.help.log" 2>&1 || fail "$name --help exited with $?"
      grep -q "^usage: " "$work/$name.help.log" || fail "$name --help printed no usage"
      rc=0
      timeout 5 "$program" >"$work/$name.none.log" 2>&1 || rc=$?
      [ "$rc" -eq 2 ] || fail "$name without arguments exited with $rc, not 2"
      grep -q "usage: " "$work/$name.none.log" || fail "$name without arguments printed no usage"
    done
    # One server holds a port; every server asked for it says it is in use.
    start holder "${servers[0]}" 0
    await_line holder "listening on port"
    busy=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/holder.log")
    for program in "${servers[@]}"; do
      name=$(basename "$program")
      args=("$busy")
      [ "$name" != filetransfer_receiver ] || args+=("$work/unused.out")
      rc=0
      timeout 10 "$program" "${args[@]}" >"$work/$name.busy.log" 2>&1 || rc=$?
      [ "$rc" -eq 1 ] || fail "$name on a port in use exited with $rc, not 1"
      grep -q "port $busy: the port is in use" "$work/$name.busy.log" || fail "$name does not say that port $busy is in use"
    done
    ;;
  *)
    fail "unknown example"
    ;;
esac
echo "run-example $example: ok"
