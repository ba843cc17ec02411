#!/usr/bin/env bash
# Starts a private RabbitMQ broker on loopback for the tests and benchmarks.
#   scripts/broker-start.sh [FOLDER]
# The broker keeps everything (data, logs, HOME, Erlang cookie) in FOLDER (a new
# temporary folder by default), listens on free loopback ports only, runs its
# own epmd, and needs no systemd. Prints the lines of FOLDER/env, which a shell
# can source:
#   QUILLPOST_TEST_AMQP=amqp://guest:guest@127.0.0.1:PORT/%2f
#   QUILLPOST_TEST_AMQPS=amqps://guest:guest@localhost:PORT/%2f   (TLS)
#   QUILLPOST_TEST_AMQP_CA=FOLDER/tls/ca.pem   (the CA of its certificate)
#   QUILLPOST_TEST_AMQP_MANAGEMENT=http://127.0.0.1:PORT
#   QUILLPOST_TEST_BROKER_DIR=FOLDER
# Stop it with scripts/broker-stop.sh FOLDER. Fails with a message (and stops
# what it started) when the broker does not accept connections in time
# ($QUILLPOST_BROKER_START_SECONDS, default 90).
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

bin=/usr/lib/rabbitmq/bin
if [ ! -x "$bin/rabbitmq-server" ]; then
  echo "broker-start: rabbitmq-server is not installed (scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi

folder="${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillpost-broker-XXXXXX")}"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

# Five free loopback ports: AMQP, Erlang distribution, epmd, management, AMQP over TLS.
read -r amqp_port dist_port epmd_port http_port tls_port < <(/usr/bin/python3 - <<'PY'
import socket
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

node="quillpost-$(basename "$folder" | tr -c 'a-zA-Z0-9\n' '-')@localhost"
mkdir -p "$folder/home" "$folder/mnesia" "$folder/log" "$folder/tls"

# A throw-away certificate authority and a server certificate for localhost.
tls="$folder/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillpost test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" > /dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" > /dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" > /dev/null 2>&1
chmod 0644 "$tls"/*

cat > "$folder/rabbitmq.conf" <<CONF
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
echo '[rabbitmq_management].' > "$folder/enabled_plugins"
: > "$folder/rabbitmq-env.conf"

cat > "$folder/broker.env" <<ENV
export HOME='$folder/home'
export RABBITMQ_NODENAME='$node'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
export RABBITMQ_CONF_ENV_FILE='$folder/rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$folder/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$folder/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$folder/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$folder/mnesia'
export RABBITMQ_LOG_BASE='$folder/log'
export RABBITMQ_PID_FILE='$folder/broker.pid'
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
ENV

# shellcheck disable=SC1091
. "$folder/broker.env"
setsid "$bin/rabbitmq-server" > "$folder/server.out" 2>&1 < /dev/null &
echo $! > "$folder/server.launcher.pid"

accepts() {
  /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null
}

deadline=$((SECONDS + ${QUILLPOST_BROKER_START_SECONDS:-90}))
until accepts "$amqp_port" && accepts "$http_port" && accepts "$tls_port"; do
  if ! kill -0 "$(cat "$folder/server.launcher.pid")" 2>/dev/null; then
    echo "broker-start: the broker ended during start-up; its output:" >&2
    tail -n 30 "$folder/server.out" >&2 || true
    "$(dirname "$0")/broker-stop.sh" "$folder" --keep >/dev/null 2>&1 || true
    exit 1
  fi
  if ((SECONDS >= deadline)); then
    echo "broker-start: the broker did not accept connections within the time; its output:" >&2
    tail -n 30 "$folder/server.out" >&2 || true
    "$(dirname "$0")/broker-stop.sh" "$folder" --keep >/dev/null 2>&1 || true
    exit 1
  fi
  sleep 0.5
done

cat > "$folder/env" <<ENV
QUILLPOST_TEST_AMQP=amqp://guest:guest@127.0.0.1:$amqp_port/%2f
QUILLPOST_TEST_AMQPS=amqps://guest:guest@localhost:$tls_port/%2f
QUILLPOST_TEST_AMQP_CA=$tls/ca.pem
QUILLPOST_TEST_AMQP_MANAGEMENT=http://127.0.0.1:$http_port
QUILLPOST_TEST_BROKER_DIR=$folder
ENV
cat "$folder/env"
