#!/usr/bin/env bash
# Runs one example briefly over 127.0.0.1 (or over the loopback that
# EXAMPLE_HOST names, ::1 say) and checks what it printed.
#
#   run-example.sh chat         SERVER CLIENT
#   run-example.sh filetransfer RECEIVER SENDER
#   run-example.sh telemetry    MONITOR FEED
#   run-example.sh telemetry-retry MONITOR FEED
#   run-example.sh usage        SERVER... -- CLIENT...
#
# `telemetry-retry` starts the feed before its monitor listens: the feed
# tries again with growing pauses, each half fixed and half random, told on
# standard error, and connects once the monitor is up. `usage` checks that every program prints its usage for --help (exit 0,
# nothing opened) and for missing arguments (exit 2), and that every
# server says so when its port is in use.
#
# The server side starts in the background, the client side runs in the
# foreground; every step is bounded with `timeout`, and whatever is still
# running at the end is killed. Exit code 77: skipped, as the host has no
# IPv6 loopback.
set -euo pipefail

example=$1
server=${2:-}
client=${3:-}
limit=30  # seconds for any one program
host=${EXAMPLE_HOST:-127.0.0.1}

if [ "$host" = "::1" ] && ! grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
  echo "run-example $example: skipped: this host has no IPv6 loopback (::1)"
  exit 77
fi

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

# A port where nothing listens, for a client that must be refused for a
# while before its server starts there. It lies outside the system's
# ephemeral range, from which every bind to port 0 and every outgoing
# connect on this host draws, so no other program (tests run side by side)
# is given it meanwhile; a port in that range could be taken between two
# steps here. The server itself, started there and stopped, shows that
# nothing held it.
quiet_port() {
  local low high port pid
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 10000 ] || return 1
  for _ in $(seq 1 20); do
    port=$(( ((RANDOM << 15) | RANDOM) % (low - 10000) + 10000 ))
    timeout "$limit" "$server" "$port" >"$work/probe.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 $((limit * 10))); do
      if grep -q "listening on port" "$work/probe.log"; then
        kill "$pid"
        wait "$pid" 2>/dev/null || true
        echo "$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # it could not listen there
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
  done
  return 1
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
    start alice "$client" "$host" "$port" alice 1
    await_line server "alice joined"
    timeout "$limit" "$client" "$host" "$port" bob 0 "hello, <everyone>" >"$work/bob.log" 2>&1 ||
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
    timeout "$limit" "$client" "$host" "$port" "$work/input.bin" 4096 >"$work/sender.log" 2>&1 ||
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
    timeout "$limit" "$client" "$host" "$port" 10 20 >"$work/feed.log" 2>&1 || fail "the feed failed"
    wait "${pids[0]}" || fail "the monitor failed"
    expect_line monitor "^reading 9: "
    expect_line monitor "^feed ended after 10 readings, 0 missing$"
    ;;
  telemetry-retry)
    port=$(quiet_port) || fail "no free port outside the ephemeral range"
    start feed "$client" "$host" "$port" 5 20
    await_line feed "refused the connection (attempt 3)"
    start monitor "$server" "$port"
    wait "${pids[0]}" || fail "the feed failed"
    wait "${pids[1]}" || fail "the monitor failed"
    expect_line monitor "^feed ended after 5 readings, 0 missing$"
    # Pause n (from 1) lies between half and all of 50 ms * 2^(n-1), at most 1 s.
    n=0
    while read -r wait; do
      n=$((n + 1))
      full=$((50 << (n - 1)))
      [ "$full" -le 1000 ] || full=1000
      [ "$wait" -ge $((full / 2)) ] && [ "$wait" -le "$full" ] ||
        fail "pause $n was $wait ms, not between $((full / 2)) and $full"
    done < <(sed -n 's/.*refused the connection (attempt [0-9]*); trying again in \([0-9]*\) ms$/\1/p' "$work/feed.log")
    [ "$n" -ge 3 ] || fail "only $n attempts were told"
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
