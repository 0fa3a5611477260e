# The set-up the benches of the real binary share, sourced by them (bash): one mosquitto on a
# free loopback port, the simulator's HTTPS side with a certificate authority of the run, and an
# install root and host root for the real `oska-agent` in a temporary directory.
#
# The sourcing script sets `bench` (its name, for messages) and may set `agent` and `sim`; it
# calls, in order: bed_find_binaries, bed_start_broker, bed_start_server, bed_write_agent
# (CIPHER true|false), bed_start_agent. Everything started is stopped and the directory removed
# at exit.

bed_fail() { echo "$bench: $*" >&2; exit 1; }

bed_find_binaries() {
  local here candidate
  here="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
  if [ -z "${agent:-}" ]; then
    # Installed into the build tree's bench/ beside src/, or run from the source tree.
    for candidate in "$here/../src/oska-agent" "$here/../build/src/oska-agent"; do
      if [ -x "$candidate" ]; then agent="$candidate"; break; fi
    done
  fi
  [ -n "${agent:-}" ] && [ -x "$agent" ] || bed_fail "no agent binary (--agent)"
  if [ -z "${sim:-}" ]; then
    for candidate in "$here/../sim/oska-sim" "$here/../build/sim/oska-sim"; do
      if [ -x "$candidate" ]; then sim="$candidate"; break; fi
    done
  fi
  [ -n "${sim:-}" ] && [ -x "$sim" ] || bed_fail "no simulator (--sim)"
  for tool in mosquitto mosquitto_sub mosquitto_pub openssl ss; do
    command -v "$tool" > /dev/null || bed_fail "$tool is missing"
  done
  root="$(mktemp -d "${TMPDIR:-/tmp}/oska-bench.XXXXXX")"
  chmod 711 "$root"
}

broker_pid= agent_pid= sim_pid= bed_extra_pids=()
bed_stop() {  # PID: SIGTERM, 10 s at most, then SIGKILL; reaped
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
bed_cleanup() {
  local pid
  bed_stop "$agent_pid"
  for pid in "${bed_extra_pids[@]}"; do bed_stop "$pid"; done
  bed_stop "$sim_pid"; bed_stop "$broker_pid"
  agent_pid= sim_pid= broker_pid= bed_extra_pids=()
  [ -n "${root:-}" ] && rm -rf "$root"
}
trap 'bed_cleanup; exit 130' INT
trap 'bed_cleanup; exit 143' TERM
trap bed_cleanup EXIT

bed_wait_for() {  # SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds or time is up
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
bed_port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

bed_start_broker() {
  port=
  for _ in $(seq 20); do
    port=$(( 20000 + RANDOM % 40000 ))
    bed_port_in_use "$port" && continue
    cat > "$root/mosquitto.conf" <<CONF
user $(id -un)
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $root/mosquitto.log
log_type all
CONF
    mosquitto -c "$root/mosquitto.conf" > "$root/mosquitto.out" 2>&1 &
    broker_pid=$!
    if bed_wait_for 10 bed_port_in_use "$port"; then return 0; fi
    bed_stop "$broker_pid"; broker_pid= port=
  done
  bed_fail "mosquitto did not start"
}

# The server's side: a certificate authority of the run, a certificate for 127.0.0.1 from it,
# and the simulator serving HTTPS with it; the agent trusts the system roots plus that authority.
bed_start_server() {
  pki="$root/pki"
  mkdir -p "$pki" "$root/files"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$pki/ext.cnf"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
  local system_roots=/etc/ssl/certs/ca-certificates.crt
  { [ -f "$system_roots" ] && cat "$system_roots"; cat "$pki/ca.pem"; } > "$pki/bundle.pem"
  "$sim" serve --listen 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
    --files "$root/files" --record "$root/requests.jsonl" > "$root/sim.out" 2> "$root/sim.err" &
  sim_pid=$!
  bed_wait_for 10 grep -qs '^listening on ' "$root/sim.out" || {
    cat "$root/sim.err" >&2; bed_fail "simulator did not start"; }
  sim_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$root/sim.out")
}

bed_write_agent() {  # CIPHER (true|false)
  uuid="bench-$port"
  home="$root/agent"
  host="$root/host"
  mkdir -p "$home/etc" "$home/var/log" "$host/etc"
  chmod 711 "$home"
  for f in os-release passwd group; do cp "/etc/$f" "$host/etc/$f"; done
  (umask 077
   chars=$(head -c 4096 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
   printf '%s\n%s\n' "${chars:0:32}" "${chars:32:16}" > "$home/etc/payload.key")
  cat > "$home/etc/agent.yaml" <<YAML
base:
  agent_version: 0.1.0
  agent_uuid: $uuid
  client_ip: 127.0.0.1
  server_ip: 127.0.0.1:$sim_port
  cipher_enable: $1
mqtt:
  sub_qos: 1
  pub_qos: 1
  retain: true
  mqtt_host: 127.0.0.1
  mqtt_port: "$port"
  mqtt_protocol: 5
  mqtt_transport: tcp
  mqtt_keepalive: 60
  mqtt_clean_start: false
  mqtt_session_expiry_inteval: 150
  shading_mtu: 750000
  msg_max_size: 7500000
  mqtt_return_topic: agent-return-topic
  user_name: ""
  pass_word: ""
log:
  log_level: ${bed_log_level:-5}
  agent_log_path: $home/var/log/logs/oska-agent.log
  maxsize: 100
  maxbackups: 10
  maxage: 7
  compress: false
  report_caller: true
db:
  path: $home/var/db
YAML
}

bed_start_agent() {
  OSKA_AGENT_HOME="$home" OSKA_HOST_ROOT="$host" SSL_CERT_FILE="$pki/bundle.pem" \
    "$agent" start < /dev/null > "$root/agent.out" 2>&1 &
  agent_pid=$!
  # Up once its session has subscribed to its task topic, whatever the log level.
  bed_agent_up() { grep -q "Received SUBSCRIBE from $uuid" "$root/mosquitto.log" 2>/dev/null; }
  if ! bed_wait_for 60 bed_agent_up; then
    tail -n 20 "$root/agent.out" >&2
    bed_fail "the agent did not start (its output above)"
  fi
}

bed_status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
