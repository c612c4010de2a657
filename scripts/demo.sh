#!/usr/bin/env bash
# The whole road on one machine: installs what is missing, builds morvanta and the platform
# simulator, starts etcd, mosquitto, the simulator (etc/demo/) and morvanta on free loopback
# ports, and shows the points as they arrive on the bus (topic and payload, one a line)
# until Ctrl-C, which stops everything this script started.
#
#   bash scripts/demo.sh
#   KEEP=1 bash scripts/demo.sh        keep the work folder (logs, configuration) afterwards
#   SKIP_BUILD=1 bash scripts/demo.sh  use the programs already in $BUILD_DIR/bin
#   TLS=1 bash scripts/demo.sh         every link over mutual TLS, with a CA and certificates
#                                      made for the run (openssl) in the work folder
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
BIN=$ROOT/$BUILD_DIR/bin

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  say "installing missing packages"
  bash scripts/install-deps.sh
  say "building morvanta and morvanta-sim (in $BUILD_DIR/)"
  BUILD_DIR=$BUILD_DIR TARGETS="${TARGETS:-morvanta morvanta-sim}" bash scripts/build.sh
fi
for p in morvanta morvanta-sim; do
  [ -x "$BIN/$p" ] || die "$BIN/$p is missing: the build did not make it"
done
for p in etcd etcdctl mosquitto mosquitto_sub curl; do
  command -v "$p" >/dev/null 2>&1 || die "$p is not installed (scripts/install-deps.sh installs it)"
done

export ETCDCTL_API=3
WORK=$(mktemp -d /tmp/morvanta-demo-XXXXXX)
PIDS=()      # started processes, stopped in reverse order
NAMES=()

cleanup() {
  trap - EXIT INT TERM HUP
  echo >&2
  say "stopping"
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[$i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      # Up to 10 s for a clean stop, then no more waiting.
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        echo "demo: ${NAMES[$i]} (pid $pid) did not stop; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
      fi
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${KEEP:-0}" = 1 ]; then
    echo "demo: logs and configuration kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Every program runs in a session of its own, so that Ctrl-C reaches only this script,
# which then stops them in reverse order of start (the bus client, morvanta, the
# simulator, the broker, etcd).
started() { PIDS+=("$1"); NAMES+=("$2"); }

# wait_until SECONDS DESCRIPTION COMMAND...
wait_until() {
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
alive() { kill -0 "$1" 2>/dev/null; }

read -r ETCD_PORT ETCD_PEER_PORT MQTT_PORT SIM_GRPC_PORT SIM_CONTROL_PORT METRICS_PORT < <("$BIN/morvanta-sim" --free-ports 6 | xargs)
export ETCD_PORT SIM_GRPC_PORT SIM_CONTROL_PORT

# TLS=1: a CA, a certificate for the servers (localhost, 127.0.0.1) and one for the clients;
# TLS_LINE is the tls block every link of morvanta gets ("" for plaintext).
ETCD_SCHEME=http ETCD_TLS_ARGS=() ETCDCTL_TLS=() SUB_TLS=() TLS_LINE=""
if [ "${TLS:-0}" = 1 ]; then
  command -v openssl >/dev/null 2>&1 || die "openssl is not installed (scripts/install-deps.sh installs it)"
  C=$WORK/certs
  mkdir -p "$C" && chmod 755 "$WORK" "$C"
  say "certificates in $C"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$C/ca.key" -out "$C/ca.pem" -days 30 -subj "/CN=morvanta demo CA" \
    -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  for who in server client; do
    openssl req "${ec[@]}" -keyout "$C/$who.key" -out "$C/$who.csr" -subj "/CN=$who" 2>/dev/null
    if [ $who = server ]; then ext="subjectAltName=DNS:localhost,IP:127.0.0.1"; else ext="extendedKeyUsage=clientAuth"; fi
    openssl x509 -req -in "$C/$who.csr" -CA "$C/ca.pem" -CAkey "$C/ca.key" -CAcreateserial -days 30 \
      -extfile <(echo "$ext") -out "$C/$who.pem" 2>/dev/null
  done
  chmod 644 "$C"/*
  ETCD_SCHEME=https
  ETCD_TLS_ARGS=(--cert-file "$C/server.pem" --key-file "$C/server.key" --trusted-ca-file "$C/ca.pem" --client-cert-auth)
  ETCDCTL_TLS=(--cacert "$C/ca.pem" --cert "$C/client.pem" --key "$C/client.key")
  SUB_TLS=(--cafile "$C/ca.pem" --cert "$C/client.pem" --key "$C/client.key")
  TLS_LINE="tls: {caFile: $C/ca.pem, certFile: $C/client.pem, keyFile: $C/client.key}"
fi

say "etcd on $ETCD_SCHEME://127.0.0.1:$ETCD_PORT"
setsid etcd --data-dir "$WORK/etcd" --name demo \
  --listen-client-urls "$ETCD_SCHEME://127.0.0.1:$ETCD_PORT" --advertise-client-urls "$ETCD_SCHEME://127.0.0.1:$ETCD_PORT" \
  --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
  --initial-cluster "demo=http://127.0.0.1:$ETCD_PEER_PORT" ${ETCD_TLS_ARGS[@]+"${ETCD_TLS_ARGS[@]}"} >"$WORK/etcd.log" 2>&1 &
started $! etcd
wait_until 30 etcd etcdctl --endpoints "$ETCD_SCHEME://127.0.0.1:$ETCD_PORT" ${ETCDCTL_TLS[@]+"${ETCDCTL_TLS[@]}"} endpoint health ||
  { tail -20 "$WORK/etcd.log" >&2; die "etcd did not come up"; }

say "mosquitto on 127.0.0.1:$MQTT_PORT"
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$MQTT_PORT" >"$WORK/mosquitto.conf"
if [ -n "$TLS_LINE" ]; then
  printf 'cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n' "$C/ca.pem" "$C/server.pem" "$C/server.key" \
    >>"$WORK/mosquitto.conf"
fi
setsid mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
started $! mosquitto
wait_until 20 mosquitto port_open "$MQTT_PORT" || { tail -20 "$WORK/mosquitto.log" >&2; die "mosquitto did not come up"; }

say "simulator: driver service 127.0.0.1:$SIM_GRPC_PORT, control http://127.0.0.1:$SIM_CONTROL_PORT; morvanta's metrics: http://127.0.0.1:$METRICS_PORT/metrics (/healthz, /readyz)"
SIM_CONFIG=$ROOT/etc/demo/sim.yaml
if [ -n "$TLS_LINE" ]; then
  # The demo's files, with mutual TLS on the simulator's gRPC port and on its registry link.
  cp -r "$ROOT/etc/demo" "$WORK/demo"
  SIM_CONFIG=$WORK/demo/sim.yaml
  sed -e "s|^etcd:\$|etcd:\n  $TLS_LINE|" "$ROOT/etc/demo/sim.yaml" >"$SIM_CONFIG"
  printf '\ntls: {caFile: %s, certFile: %s, keyFile: %s}\n' "$C/ca.pem" "$C/server.pem" "$C/server.key" >>"$SIM_CONFIG"
fi
setsid "$BIN/morvanta-sim" --config "$SIM_CONFIG" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
started $SIM_PID morvanta-sim
wait_until 20 simulator curl -sf "http://127.0.0.1:$SIM_CONTROL_PORT/status" ||
  { cat "$WORK/sim.err" >&2; die "the simulator did not come up"; }
wait_until 20 registry grep -q '"kind":"registered"' "$WORK/sim.out" ||
  { cat "$WORK/sim.err" >&2; die "the simulator did not register in etcd"; }

mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<EOF
# Generated by scripts/demo.sh: morvanta against the simulator, etcd and mosquitto.
serviceId: morvanta-demo
project: default
driver:
  id: morvanta-demo
  name: 数据接口驱动
driverGrpc:
  host: 127.0.0.1
  port: $SIM_GRPC_PORT
  health:
    requestTime: 5s
    retry: 3
  waitTime: 2s
  timeout: 60s
  limit: 100
  $TLS_LINE
log:
  level: 4
  format: json
  output: stdout
mq:
  type: mqtt
  timeout: 10s
  mqtt:
    host: 127.0.0.1
    port: $MQTT_PORT
    username: demo
    password: demo
    keepAlive: 60
    connectTimeout: 5
    protocolVersion: 4
    $TLS_LINE
etcd:
  endpoints:
    - 127.0.0.1:$ETCD_PORT
  dialTimeout: 5
  $TLS_LINE
api:
  type: tenant
  ak: demo-ak
  sk: demo-sk
  timeout: 30
  $TLS_LINE
metrics:
  enable: true
  host: 127.0.0.1
  port: $METRICS_PORT
EOF

say "morvanta (log: $WORK/morvanta.log)"
setsid "$BIN/morvanta" --config "$WORK/etc/" >"$WORK/morvanta.log" 2>&1 &
MORVANTA_PID=$!
started $MORVANTA_PID morvanta

say "waiting for morvanta to take its configuration"
if wait_until 60 start grep -q '"kind":"result","stream":"start"' "$WORK/sim.out"; then
  grep '"kind":"result","stream":"start"' "$WORK/sim.out" | head -1 | sed 's/^/    /' >&2
else
  alive "$MORVANTA_PID" || { tail -30 "$WORK/morvanta.log" >&2; die "morvanta stopped"; }
  echo "demo: no start result yet; see $WORK/morvanta.log and $WORK/sim.out" >&2
fi

cat >&2 <<EOF

  Logs:      $WORK/morvanta.log (morvanta)   $WORK/sim.out (what the simulator received)
  In a second terminal, send a command to boiler-1 through the simulator and see its result:

    curl -s -d '' 'http://127.0.0.1:$SIM_CONTROL_PORT/command?preset=setpoint'

  or any command of your own:

    curl -s -X POST http://127.0.0.1:$SIM_CONTROL_PORT/command -d '{"table":"boiler","id":"boiler-2","command":{"name":"setpoint","ops":[{"key":"boiler.setpoint"}],"params":{"setpoint":{"value":65}}}}'

  Health status of the link:  curl -s -d '' 'http://127.0.0.1:$SIM_CONTROL_PORT/health?status=NOT_SERVING'
  What the simulator got:     curl -s 'http://127.0.0.1:$SIM_CONTROL_PORT/received?kind=result'

  Points on the bus (topic and payload), until Ctrl-C:

EOF

setsid mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" ${SUB_TLS[@]+"${SUB_TLS[@]}"} -v -t 'data/#' &
started $! mosquitto_sub
# Stop when morvanta or the subscriber ends, or on Ctrl-C (the trap cleans up).
while alive "$MORVANTA_PID" && alive "${PIDS[-1]}"; do
  sleep 1
done
alive "$MORVANTA_PID" || { echo "demo: morvanta stopped; last lines of its log:" >&2; tail -20 "$WORK/morvanta.log" >&2; exit 1; }
