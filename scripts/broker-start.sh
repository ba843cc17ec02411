#!/usr/bin/env bash
# Starts a private RabbitMQ broker on loopback for the tests and benchmarks.
#   scripts/broker-start.sh [--nodes N] [FOLDER]
# The broker keeps everything (data, logs, HOME, Erlang cookie) in FOLDER (a new
# temporary folder by default), listens on free loopback ports only, runs its
# own epmd, and needs no systemd. Prints the lines of FOLDER/env, which a shell
# can source:
#   QUILLPOST_TEST_AMQP=amqp://guest:guest@127.0.0.1:PORT/%2f
#   QUILLPOST_TEST_AMQPS=amqps://guest:guest@localhost:PORT/%2f   (TLS)
#   QUILLPOST_TEST_AMQP_CA=FOLDER/tls/ca.pem   (the CA of its certificate)
#   QUILLPOST_TEST_AMQP_MANAGEMENT=http://127.0.0.1:PORT
#   QUILLPOST_TEST_BROKER_DIR=FOLDER
#   QUILLPOST_TEST_BROKER_NODES=N
# --nodes N (2 to 9) starts a cluster of N nodes instead, one in each of
# FOLDER/node1 ... FOLDER/nodeN, each with its own node name and ports and one
# epmd for all; the URLs then list every node (amqp://guest:guest@127.0.0.1:P1,
# 127.0.0.1:P2,.../%2f, the management addresses separated by commas).
# Stop it with scripts/broker-stop.sh FOLDER. Fails with a message (and stops
# what it started) when the broker does not accept connections in time
# ($QUILLPOST_BROKER_START_SECONDS, default 90, per node started).
set -euo pipefail

usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; }
nodes=1
folder=""
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --nodes)
      nodes="${2:-}"
      shift 2 || { usage >&2; exit 2; } ;;
    --nodes=*) nodes="${1#--nodes=}"; shift ;;
    -*) echo "broker-start: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) folder="$1"; shift ;;
  esac
done
if ! [[ "$nodes" =~ ^[1-9]$ ]]; then
  echo "broker-start: --nodes takes a number from 1 to 9" >&2
  exit 2
fi

bin=/usr/lib/rabbitmq/bin
if [ ! -x "$bin/rabbitmq-server" ]; then
  echo "broker-start: rabbitmq-server is not installed (scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi

folder="${folder:-$(mktemp -d "${TMPDIR:-/tmp}/quillpost-broker-XXXXXX")}"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

# Free loopback ports: epmd, then per node AMQP, Erlang distribution,
# management, AMQP over TLS.
mapfile -t ports < <(/usr/bin/python3 - $((1 + 4 * nodes)) <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print("\n".join(str(s.getsockname()[1]) for s in socks))
PY
)
epmd_port=${ports[0]}

# A throw-away certificate authority and a server certificate for localhost,
# shared by every node.
tls="$folder/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillpost test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" > /dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" > /dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" > /dev/null 2>&1
chmod 0644 "$tls"/*

# One cookie for every node of a cluster (and for rabbitmqctl).
cookie="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
base="quillpost-$(basename "$folder" | tr -c 'a-zA-Z0-9\n' '-')"
node_folder() { if ((nodes == 1)); then echo "$folder"; else echo "$folder/node$1"; fi; }
node_name() { if ((nodes == 1)); then echo "$base@localhost"; else echo "$base-$1@localhost"; fi; }

# Writes the configuration of node $1 (1-based) into its folder.
set_up_node() {
  local index=$1 dir amqp_port dist_port http_port tls_port
  dir="$(node_folder "$index")"
  amqp_port=${ports[$((4 * index - 3))]}
  dist_port=${ports[$((4 * index - 2))]}
  http_port=${ports[$((4 * index - 1))]}
  tls_port=${ports[$((4 * index))]}
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  printf '%s' "$cookie" > "$dir/home/.erlang.cookie"
  chmod 0400 "$dir/home/.erlang.cookie"
  cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$amqp_port
listeners.ssl.1 = 127.0.0.1:$tls_port
ssl_options.cacertfile = $tls/ca.pem
ssl_options.certfile = $tls/server.pem
ssl_options.keyfile = $tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
management.tcp.ip = 127.0.0.1
management.tcp.port = $http_port
loopback_users.guest = true
collect_statistics_interval = 500
CONF
  if ((nodes > 1)); then
    # Every node but the first joins the first one's cluster when it starts.
    {
      echo "cluster_formation.peer_discovery_backend = classic_config"
      echo "cluster_formation.classic_config.nodes.1 = $(node_name 1)"
      # A lost node is not dropped from the cluster: it rejoins when started.
      echo "cluster_partition_handling = pause_minority"
    } >> "$dir/rabbitmq.conf"
  fi
  echo '[rabbitmq_management].' > "$dir/enabled_plugins"
  : > "$dir/rabbitmq-env.conf"
  cat > "$dir/broker.env" <<ENV
export HOME='$dir/home'
export RABBITMQ_NODENAME='$(node_name "$index")'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
export RABBITMQ_CONF_ENV_FILE='$dir/rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$dir/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$dir/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$dir/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$dir/mnesia'
export RABBITMQ_LOG_BASE='$dir/log'
export RABBITMQ_PID_FILE='$dir/broker.pid'
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
export QUILLPOST_BROKER_PORTS='$amqp_port $http_port $tls_port'
ENV
}

for ((i = 1; i <= nodes; i++)); do
  set_up_node "$i"
done
if ((nodes > 1)); then
  # What broker-stop.sh stops, and the tests' handle on each node: its
  # folder, node name, AMQP and management ports.
  for ((i = 1; i <= nodes; i++)); do
    echo "$(node_folder "$i") $(node_name "$i") ${ports[$((4 * i - 3))]} ${ports[$((4 * i - 1))]}"
  done > "$folder/nodes"
fi

# The first node alone, then the others together: they join it.
"$here/broker-node.sh" start "$(node_folder 1)"
pids=()
for ((i = 2; i <= nodes; i++)); do
  "$here/broker-node.sh" start "$(node_folder "$i")" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if ((failed)); then
  "$here/broker-stop.sh" "$folder" --keep >/dev/null 2>&1 || true
  exit 1
fi

list() {  # list FORMAT-PREFIX INDEX-OF-PORT SEPARATOR
  local i out=""
  for ((i = 1; i <= nodes; i++)); do
    out+="${out:+$3}$1${ports[$((4 * i - 4 + $2))]}"
  done
  echo "$out"
}
cat > "$folder/env" <<ENV
QUILLPOST_TEST_AMQP=amqp://guest:guest@$(list 127.0.0.1: 1 ,)/%2f
QUILLPOST_TEST_AMQPS=amqps://guest:guest@$(list localhost: 4 ,)/%2f
QUILLPOST_TEST_AMQP_CA=$tls/ca.pem
QUILLPOST_TEST_AMQP_MANAGEMENT=$(list http://127.0.0.1: 3 ,)
QUILLPOST_TEST_BROKER_DIR=$folder
QUILLPOST_TEST_BROKER_NODES=$nodes
ENV
cat "$folder/env"
