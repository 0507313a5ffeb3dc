#!/usr/bin/env bash
# Real test peers on loopback for the transport tests.
#
#   tools/peers.sh install          # npm packages (apt: tools/deps.sh test)
#   tools/peers.sh start-all        # certificates, then every peer; blocks until all ports accept
#   tools/peers.sh stop-all         # stops only the processes recorded in $PEERS_DIR/run/*.pid
#   tools/peers.sh status
#   tools/peers.sh start_tls_echo ... (any start_* function below, with its arguments)
#
# PEERS_DIR (default: <repo>/build/peers) holds the certificates (tls/), the
# configurations, logs (log/), pid files (run/) and peers.env, which lists the
# port plan, the certificate paths and this run's credentials for the tests
# (tests/support/zelPeers.h).
# Every peer listens on 127.0.0.1 or ::1 only. Each start_* refuses a port that
# is taken by something it did not start, and waits until its port accepts.
set -Eeuo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE=$ROOT/tools/peers
export PEERS_DIR=${PEERS_DIR:-$ROOT/build/peers}
PY=/usr/bin/python3 # Debian's interpreter, not the one first on PATH

# The port plan. Fixed, so that a failing test names a port one can probe.
PLAIN_ECHO_PORT=17000
TLS_ECHO_PORT=17443        # CA-signed cert, TLS 1.2-1.3, ALPN zel-echo/http/1.1; 127.0.0.1 and ::1
TLS13_ONLY_PORT=17444      # TLS 1.3 only
TLS_UNTRUSTED_PORT=17445   # self-signed cert outside the test CA
TLS_CLIENTAUTH_PORT=17446  # requires a client certificate from the test CA
TLS10_ONLY_PORT=17447      # TLS 1.0 only
TLS_CHAIN_PORT=17448       # leaf issued by an intermediate CA under the test CA (chain of 3)
TINYPROXY_AUTH_PORT=13128  # Basic auth PROXY_USER / PROXY_PASS
TINYPROXY_OPEN_PORT=13129
DANTE_OPEN_PORT=11080      # SOCKS4 and SOCKS5 without authentication
DANTE_AUTH_PORT=11081      # SOCKS5 user name (system account SOCKS_SYS_USER / SOCKS_SYS_PASS)
PERL_SOCKS_PORT=11082      # SOCKS4, 4A and 5, anonymous
PERL_SOCKS_AUTH_PORT=11083 # SOCKS5 with PROXY_USER / PROXY_PASS
MICROSOCKS_PORT=11090      # SOCKS5 with PROXY_USER / PROXY_PASS
WS_ECHO_PORT=18080         # Node ws@8 WebSocket echo with test commands (tools/peers/ws_echo.js)
WS_ECHO_PROTO_PORT=18081   # the same, answering subprotocol chat.v1
WS_ECHO_TLS_PORT=18443     # the same over TLS (test CA certificate)
PY_WS_ECHO_PORT=18090      # Python websockets WebSocket echo (tools/peers/py_ws_echo.py)
MOSQ_PORT=18830            # mosquitto: plain MQTT, anonymous
MOSQ_AUTH_PORT=18831       # mosquitto: plain MQTT, MQTT_USER / MQTT_PASS
MOSQ_WS_PORT=19001         # mosquitto: MQTT over WebSocket, anonymous
MOSQ_WS_AUTH_PORT=19002    # mosquitto: MQTT over WebSocket, MQTT_USER / MQTT_PASS
MOSQ_WSS_PORT=19443        # mosquitto: MQTT over WebSocket and TLS (test CA certificate)
RABBIT_STOMP_PORT=16613    # RabbitMQ: STOMP over TCP
RABBIT_WEB_STOMP_PORT=15674 # RabbitMQ: STOMP over WebSocket (path /ws)
RABBIT_WEB_STOMP_TLS_PORT=15673 # RabbitMQ: STOMP over WebSocket and TLS (path /ws, test CA certificate)
RABBIT_AMQP_PORT=15672     # RabbitMQ: AMQP (unused by the tests, but it must listen somewhere)
RABBIT_DIST_PORT=15682     # RabbitMQ: Erlang distribution
RABBIT_EPMD_PORT=14369     # RabbitMQ: its own epmd
SIO_PORT=13000             # socket.io 4 server (EIO 3 and 4) (tools/peers/sio_server.js)
KRAKEN_PORT=14443          # local Kraken test server: REST (spot and Futures) over HTTPS
KRAKEN_WS_PORT=14444       # local Kraken test server: WebSocket (spot and Futures) over TLS
SIGNALR_PORT=15100         # local SignalR hub test server
PUSHER_PORT=15200          # local Pusher test server
PROXY_USER=zeluser
# PROXY_PASS and SOCKS_SYS_PASS are made at random for each run (load_secrets).
CLIENT_KEY_PASS=clientkeypass
CLIENT_P12_PASS=clientp12pass
ALPN_SERVER=zel-echo,http/1.1

# PEERS_PORT_OFFSET moves the whole plan, so that a second set of peers can run
# beside the first on one machine (for instance a CI check next to a developer's).
PEERS_PORT_OFFSET=${PEERS_PORT_OFFSET:-0}
for v in PLAIN_ECHO_PORT TLS_ECHO_PORT TLS13_ONLY_PORT TLS_UNTRUSTED_PORT TLS_CLIENTAUTH_PORT \
  TLS10_ONLY_PORT TLS_CHAIN_PORT TINYPROXY_AUTH_PORT TINYPROXY_OPEN_PORT DANTE_OPEN_PORT DANTE_AUTH_PORT \
  PERL_SOCKS_PORT PERL_SOCKS_AUTH_PORT MICROSOCKS_PORT WS_ECHO_PORT WS_ECHO_PROTO_PORT WS_ECHO_TLS_PORT \
  PY_WS_ECHO_PORT MOSQ_PORT MOSQ_AUTH_PORT MOSQ_WS_PORT MOSQ_WS_AUTH_PORT MOSQ_WSS_PORT RABBIT_STOMP_PORT \
  RABBIT_WEB_STOMP_PORT RABBIT_WEB_STOMP_TLS_PORT RABBIT_AMQP_PORT RABBIT_DIST_PORT RABBIT_EPMD_PORT SIO_PORT KRAKEN_PORT KRAKEN_WS_PORT SIGNALR_PORT \
  PUSHER_PORT; do
  printf -v "$v" '%d' $((${!v} + PEERS_PORT_OFFSET))
done
# dante's user name method checks the system's accounts: one login-less
# account per port plan, so that two sets of peers do not share a password.
SOCKS_SYS_USER=zelsocks
((PEERS_PORT_OFFSET == 0)) || SOCKS_SYS_USER=zelsocks$PEERS_PORT_OFFSET

log() { echo "peers.sh: $*"; }
die() { echo "peers.sh: $*" >&2; exit 1; }

port_open() { # host port
  timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}

# run NAME HOST PORT CMD...: starts CMD in its own session, records its PID,
# waits until HOST:PORT accepts.
run() {
  local name=$1 host=$2 port=$3; shift 3
  local pidf=$PEERS_DIR/run/$name.pid
  mkdir -p "$PEERS_DIR/run" "$PEERS_DIR/log"
  if [[ -f $pidf ]] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
    log "$name already running (pid $(cat "$pidf"))"
    return 0
  fi
  if port_open "$host" "$port"; then die "$name: port $host:$port is already taken by another process"; fi
  setsid "$@" >"$PEERS_DIR/log/$name.log" 2>&1 </dev/null &
  echo $! >"$pidf"
  local i
  for ((i = 0; i < 200; i++)); do
    if port_open "$host" "$port"; then return 0; fi
    if ! kill -0 "$(cat "$pidf")" 2>/dev/null; then
      rm -f "$pidf"
      die "$name exited before listening on $host:$port; log:$(echo; tail -n 20 "$PEERS_DIR/log/$name.log")"
    fi
    sleep 0.05
  done
  die "$name did not listen on $host:$port within 10 s; log:$(echo; tail -n 20 "$PEERS_DIR/log/$name.log")"
}

# The passwords of one run of the peers (start-all up to stop-all): random,
# kept in run/secrets.env (mode 600) so that a peer started alone during the
# run uses them too, and handed to the tests through peers.env.
load_secrets() {
  local f=$PEERS_DIR/run/secrets.env
  mkdir -p "$PEERS_DIR/run"
  if [[ ! -s $f ]]; then
    local proxy sys
    proxy=$(openssl rand -hex 12) && sys=$(openssl rand -hex 12) || die "openssl rand failed"
    (umask 077 && printf 'PROXY_PASS=%s\nSOCKS_SYS_PASS=%s\n' "$proxy" "$sys" >"$f.tmp") && mv "$f.tmp" "$f"
  fi
  PROXY_PASS=$(sed -n 's/^PROXY_PASS=//p' "$f")
  SOCKS_SYS_PASS=$(sed -n 's/^SOCKS_SYS_PASS=//p' "$f")
  [[ -n $PROXY_PASS && -n $SOCKS_SYS_PASS ]] || die "$f is damaged: stop-all and start-all again"
  MQTT_USER=zelmqtt
  MQTT_PASS=$(sed -n 's/^MQTT_PASS=//p' "$f")
  if [[ -z $MQTT_PASS ]]; then
    MQTT_PASS=$(openssl rand -hex 12) || die "openssl rand failed"
    (umask 077 && echo "MQTT_PASS=$MQTT_PASS" >>"$f")
  fi
}

# The account dante checks, with this run's password.
socks_account() {
  load_secrets
  if ! id "$SOCKS_SYS_USER" >/dev/null 2>&1; then
    useradd -r -M -N -s /usr/sbin/nologin -c "zelWebSockets test SOCKS peer" "$SOCKS_SYS_USER" ||
      die "cannot create the account $SOCKS_SYS_USER for dante (run as root)"
    log "created the login-less account $SOCKS_SYS_USER for dante"
  fi
  echo "$SOCKS_SYS_USER:$SOCKS_SYS_PASS" | chpasswd || die "cannot set the password of $SOCKS_SYS_USER"
}

# ---------------------------------------------------------------------------

make_certs() {
  local d=$PEERS_DIR/tls
  mkdir -p "$d"
  [[ -f $d/client.p12 && -f $d/untrusted.pem && -f $d/chain.pem ]] && return 0
  local san="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
  (
    cd "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=zel test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out server.pem \
      -extfile server.ext 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=zel test client" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >client.ext
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out client.pem \
      -extfile client.ext 2>/dev/null
    openssl pkey -in client.key -aes256 -passout "pass:$CLIENT_KEY_PASS" -out client-enc.key
    openssl pkcs12 -export -in client.pem -inkey client.key -passout "pass:$CLIENT_P12_PASS" -out client.p12
    # Same names as the server's, but issued by nobody the tests trust.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 3650 \
      -subj "/CN=localhost" -addext "$san" 2>/dev/null
    # An intermediate CA and a leaf under it; chain.pem is leaf + intermediate.
    openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=zel test intermediate" 2>/dev/null
    printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext
    openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out inter.pem \
      -extfile inter.ext 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout chain.key -out chain.csr -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in chain.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 3650 -out leaf.pem \
      -extfile server.ext 2>/dev/null
    cat leaf.pem inter.pem >chain.pem
    rm -f ./*.csr ./*.ext ./*.srl
    chmod 644 ./*.pem ./*.p12
  )
}

write_env() {
  load_secrets
  local f=$PEERS_DIR/peers.env
  {
    echo "# Written by tools/peers.sh start-all: the loopback test peers."
    for v in PLAIN_ECHO_PORT TLS_ECHO_PORT TLS13_ONLY_PORT TLS_UNTRUSTED_PORT TLS_CLIENTAUTH_PORT TLS10_ONLY_PORT TLS_CHAIN_PORT \
      TINYPROXY_AUTH_PORT TINYPROXY_OPEN_PORT DANTE_OPEN_PORT DANTE_AUTH_PORT PERL_SOCKS_PORT PERL_SOCKS_AUTH_PORT \
      MICROSOCKS_PORT WS_ECHO_PORT WS_ECHO_PROTO_PORT WS_ECHO_TLS_PORT PY_WS_ECHO_PORT PROXY_USER PROXY_PASS SOCKS_SYS_USER SOCKS_SYS_PASS CLIENT_KEY_PASS CLIENT_P12_PASS \
      ALPN_SERVER; do
      echo "$v=${!v}"
    done
    for v in MOSQ_PORT MOSQ_AUTH_PORT MOSQ_WS_PORT MOSQ_WS_AUTH_PORT MOSQ_WSS_PORT; do echo "$v=${!v}"; done
    for v in MQTT_USER MQTT_PASS; do echo "$v=${!v}"; done
    for v in RABBIT_STOMP_PORT RABBIT_WEB_STOMP_PORT RABBIT_WEB_STOMP_TLS_PORT; do echo "$v=${!v}"; done
    for v in SIO_PORT; do echo "$v=${!v}"; done
    for v in KRAKEN_PORT KRAKEN_WS_PORT; do echo "$v=${!v}"; done
    for v in SIGNALR_PORT; do echo "$v=${!v}"; done
    for v in PUSHER_PORT; do echo "$v=${!v}"; done
    echo "TLS_CA=$PEERS_DIR/tls/ca.pem"
    echo "TLS_CLIENT_CERT=$PEERS_DIR/tls/client.pem"
    echo "TLS_CLIENT_KEY=$PEERS_DIR/tls/client.key"
    echo "TLS_CLIENT_ENC_KEY=$PEERS_DIR/tls/client-enc.key"
    echo "TLS_CLIENT_P12=$PEERS_DIR/tls/client.p12"
    echo "TLS_UNTRUSTED_CERT=$PEERS_DIR/tls/untrusted.pem"
  } >"$f.tmp"
  mv "$f.tmp" "$f"
}

# ---------------------------------------------------------------------------

start_plain_echo() { # [port]
  local port=${1:-$PLAIN_ECHO_PORT}
  run "plain-echo-$port" 127.0.0.1 "$port" "$PY" "$HERE/echo_server.py" --host 127.0.0.1 --host ::1 --port "$port"
}

start_tls_echo() { # name port [extra echo_server.py arguments]
  local name=$1 port=$2; shift 2
  make_certs
  local cert=$PEERS_DIR/tls/server.pem key=$PEERS_DIR/tls/server.key
  if [[ $name == untrusted ]]; then cert=$PEERS_DIR/tls/untrusted.pem key=$PEERS_DIR/tls/untrusted.key; fi
  if [[ $name == chain ]]; then cert=$PEERS_DIR/tls/chain.pem key=$PEERS_DIR/tls/chain.key; fi
  run "tls-$name-$port" 127.0.0.1 "$port" "$PY" "$HERE/echo_server.py" --host 127.0.0.1 --host ::1 \
    --port "$port" --cert "$cert" --key "$key" "$@"
}

start_tinyproxy() { # port [auth|open]
  local port=$1 mode=${2:-auth}
  local d=$PEERS_DIR/tinyproxy-$port
  mkdir -p "$d"
  load_secrets
  printf '%s\n' '^127\.[0-9]+\.[0-9]+\.[0-9]+$' '^localhost$' '^\[?::1\]?$' >"$d/filter"
  {
    echo "User nobody"
    echo "Group nogroup"
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Timeout 600"
    echo "LogLevel Info"
    echo "MaxClients 100"
    echo "Allow 127.0.0.1"
    [[ $mode == auth ]] && echo "BasicAuth $PROXY_USER $PROXY_PASS"
    echo "DisableViaHeader Yes"
    echo "Filter \"$d/filter\""
    echo "FilterExtended On"
    echo "FilterDefaultDeny Yes"
    echo "FilterURLs Off"
    for p in $PLAIN_ECHO_PORT $TLS_ECHO_PORT $TLS13_ONLY_PORT $TLS_UNTRUSTED_PORT $TLS_CLIENTAUTH_PORT \
      $TLS10_ONLY_PORT $TLS_CHAIN_PORT; do
      echo "ConnectPort $p"
    done
  } >"$d/tinyproxy.conf"
  chmod -R a+rX "$d"
  run "tinyproxy-$port" 127.0.0.1 "$port" tinyproxy -d -c "$d/tinyproxy.conf"
}

start_dante() { # port [none|username]
  local port=$1 method=${2:-none}
  local d=$PEERS_DIR/dante-$port
  mkdir -p "$d"
  [[ $method != username ]] || socks_account
  cat >"$d/danted.conf" <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: error connect }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error connect }
CONF
  run "dante-$port" 127.0.0.1 "$port" danted -f "$d/danted.conf" -p "$d/danted.pid" -N 1
}

start_microsocks() { # port
  local port=${1:-$MICROSOCKS_PORT}
  load_secrets
  run "microsocks-$port" 127.0.0.1 "$port" microsocks -i 127.0.0.1 -p "$port" -u "$PROXY_USER" -P "$PROXY_PASS"
}

start_perl_socks() { # port [user pass]
  local port=$1
  if (($# >= 3)); then
    run "perl-socks-$port" 127.0.0.1 "$port" perl "$HERE/socks_server.pl" --port "$port" --user "$2" --pass "$3"
  else
    run "perl-socks-$port" 127.0.0.1 "$port" perl "$HERE/socks_server.pl" --port "$port"
  fi
}

start_ws_echo() { # port [extra ws_echo.js arguments]
  local port=$1; shift
  NODE_PATH=$PEERS_DIR/node/node_modules run "ws-echo-$port" 127.0.0.1 "$port" \
    node "$HERE/ws_echo.js" --host 127.0.0.1 --port "$port" "$@"
}

start_py_ws_echo() { # port
  local port=$1
  run "py-ws-echo-$port" 127.0.0.1 "$port" "$PY" "$HERE/py_ws_echo.py" --host 127.0.0.1 --port "$port"
}

# The protocol peers: each start_<name> starts its servers on the plan's ports.
start_mosquitto() { # the plan's MOSQ_* listeners: plain, password, ws, ws password, wss
  load_secrets
  make_certs
  local d=$PEERS_DIR/mosq
  mkdir -p "$d"
  rm -f "$d/passwd"
  (umask 077 && : >"$d/passwd")
  mosquitto_passwd -b "$d/passwd" "$MQTT_USER" "$MQTT_PASS" || die "mosquitto_passwd failed"
  # Anonymous clients may use every topic except refused/#.
  printf 'topic readwrite #\ntopic deny refused/#\n' >"$d/acl"
  # socket_domain ipv4: without it a websockets listener binds every
  # interface whatever address it names.
  cat >"$d/mosquitto.conf" <<CONF
user root
per_listener_settings true
persistence false
log_dest file $d/mosquitto.log
log_type all
listener $MOSQ_PORT 127.0.0.1
allow_anonymous true
acl_file $d/acl
listener $MOSQ_AUTH_PORT 127.0.0.1
allow_anonymous false
password_file $d/passwd
listener $MOSQ_WS_PORT 127.0.0.1
protocol websockets
socket_domain ipv4
allow_anonymous true
acl_file $d/acl
listener $MOSQ_WS_AUTH_PORT 127.0.0.1
protocol websockets
socket_domain ipv4
allow_anonymous false
password_file $d/passwd
listener $MOSQ_WSS_PORT 127.0.0.1
protocol websockets
socket_domain ipv4
certfile $PEERS_DIR/tls/server.pem
keyfile $PEERS_DIR/tls/server.key
allow_anonymous true
CONF
  run "mosquitto-$MOSQ_PORT" 127.0.0.1 "$MOSQ_PORT" mosquitto -c "$d/mosquitto.conf"
  local p i
  for p in $MOSQ_AUTH_PORT $MOSQ_WS_PORT $MOSQ_WS_AUTH_PORT $MOSQ_WSS_PORT; do
    for ((i = 0; i < 200; i++)); do port_open 127.0.0.1 "$p" && break; sleep 0.05; done
    port_open 127.0.0.1 "$p" || die "mosquitto: port $p did not accept within 10 s"
  done
}

start_rabbitmq() {
  # RabbitMQ with STOMP and Web-STOMP (path /ws, plain and over TLS with the
  # test CA's server certificate), run as a plain command with its own epmd
  # on the plan's port, everything on 127.0.0.1, a fresh database for each
  # start. guest/guest logs in over loopback.
  local d=$PEERS_DIR/rabbit name=rabbitmq-$RABBIT_WEB_STOMP_PORT
  local pidf=$PEERS_DIR/run/$name.pid
  if [[ -f $pidf ]] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
    log "$name already running (pid $(cat "$pidf"))"
    return 0
  fi
  local p
  for p in "$RABBIT_STOMP_PORT" "$RABBIT_WEB_STOMP_PORT" "$RABBIT_WEB_STOMP_TLS_PORT" "$RABBIT_AMQP_PORT" \
    "$RABBIT_DIST_PORT"; do
    if port_open 127.0.0.1 "$p"; then die "$name: port 127.0.0.1:$p is already taken by another process"; fi
  done
  make_certs
  rm -rf "$d/mnesia"
  mkdir -p "$d/home" "$d/mnesia" "$d/log"
  cat >"$d/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$RABBIT_AMQP_PORT
stomp.listeners.tcp.1 = 127.0.0.1:$RABBIT_STOMP_PORT
web_stomp.tcp.port = $RABBIT_WEB_STOMP_PORT
web_stomp.tcp.ip = 127.0.0.1
web_stomp.ssl.port = $RABBIT_WEB_STOMP_TLS_PORT
web_stomp.ssl.ip = 127.0.0.1
web_stomp.ssl.cacertfile = $PEERS_DIR/tls/ca.pem
web_stomp.ssl.certfile = $PEERS_DIR/tls/server.pem
web_stomp.ssl.keyfile = $PEERS_DIR/tls/server.key
loopback_users.guest = true
log.console = false
log.file = rabbit.log
CONF
  echo '[rabbitmq_web_stomp].' >"$d/enabled_plugins"
  # The server and rabbitmqctl must agree on all of these (the cookie is in HOME).
  cat >"$d/env" <<ENV
export HOME=$d/home LANG=C.UTF-8 LC_ALL=C.UTF-8
export RABBITMQ_NODENAME=zelrabbit$RABBIT_EPMD_PORT@localhost RABBITMQ_CONFIG_FILE=$d/rabbitmq.conf
export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log
export RABBITMQ_PID_FILE=$d/rabbit.pid RABBITMQ_DIST_PORT=$RABBIT_DIST_PORT
export ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$RABBIT_EPMD_PORT
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
ENV
  # rabbitmqctl for this node (the tests list queues with it).
  printf '#!/usr/bin/env bash\n. %q\nexec /usr/lib/rabbitmq/bin/rabbitmqctl "$@"\n' "$d/env" >"$d/rabbitmqctl"
  chmod +x "$d/rabbitmqctl"
  # epmd would outlive the node as a daemon: started here in the foreground,
  # it gets a pid file and stop_all ends it with the rest.
  run "epmd-$RABBIT_EPMD_PORT" 127.0.0.1 "$RABBIT_EPMD_PORT" epmd -address 127.0.0.1 -port "$RABBIT_EPMD_PORT"
  (
    . "$d/env"
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$PEERS_DIR/log/$name.log" 2>&1 </dev/null &
    echo $! >"$pidf"
  )
  local i
  for ((i = 0; i < 1200; i++)); do
    port_open 127.0.0.1 "$RABBIT_WEB_STOMP_PORT" && break
    if ! kill -0 "$(cat "$pidf")" 2>/dev/null; then
      rm -f "$pidf"
      die "$name exited before listening; log:$(echo; tail -n 20 "$PEERS_DIR/log/$name.log")"
    fi
    sleep 0.05
  done
  port_open 127.0.0.1 "$RABBIT_WEB_STOMP_PORT" || die "$name did not listen on $RABBIT_WEB_STOMP_PORT within 60 s"
  "$d/rabbitmqctl" -q await_startup --timeout 60 || die "$name did not complete its start"
  for ((i = 0; i < 200; i++)); do port_open 127.0.0.1 "$RABBIT_WEB_STOMP_TLS_PORT" && break; sleep 0.05; done
  port_open 127.0.0.1 "$RABBIT_WEB_STOMP_TLS_PORT" ||
    die "$name did not listen on $RABBIT_WEB_STOMP_TLS_PORT (TLS) within 10 s; log:$(echo; tail -n 20 "$d/log/rabbit.log")"
}

start_sio() { # [port]: port, port + 1 (TLS), + 2 (fast pings), + 3 (polling only)
  local port=${1:-$SIO_PORT}
  make_certs
  NODE_PATH=$PEERS_DIR/node/node_modules run "sio-$port" 127.0.0.1 "$port" \
    node "$HERE/sio_server.js" --host 127.0.0.1 --port "$port" \
    --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
  local p
  for p in $((port + 1)) $((port + 2)) $((port + 3)); do
    local i
    for ((i = 0; i < 200; i++)); do port_open 127.0.0.1 "$p" && break; sleep 0.05; done
    port_open 127.0.0.1 "$p" || die "sio: port $p did not accept within 10 s"
  done
}

start_kraken() {
  start_kraken_rest
  start_kraken_ws
}

start_kraken_rest() {
  make_certs
  run "kraken-rest-$KRAKEN_PORT" 127.0.0.1 "$KRAKEN_PORT" "$PY" "$HERE/kraken_rest_server.py" --host 127.0.0.1 \
    --host ::1 --port "$KRAKEN_PORT" --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
}

start_kraken_ws() { # [port]: spot v1 on /, Futures v1 on /ws/v1, over TLS (tools/peers/kraken_ws_server.js)
  local port=${1:-$KRAKEN_WS_PORT}
  make_certs
  NODE_PATH=$PEERS_DIR/node/node_modules run "kraken-ws-$port" 127.0.0.1 "$port" \
    node "$HERE/kraken_ws_server.js" --host 127.0.0.1 --port "$port" \
    --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
}

start_signalr() { # [port]  (the same hub over TLS on port + 1, test CA certificate)
  local port=${1:-$SIGNALR_PORT}
  make_certs
  NODE_PATH=$PEERS_DIR/node/node_modules run "signalr-$port" 127.0.0.1 "$port" \
    node "$HERE/signalr_server.js" --host 127.0.0.1 --port "$port" --tls-port $((port + 1)) \
    --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
}

start_pusher() {
  make_certs
  # The test application's key and secret: new for each peers directory,
  # readable by the tests only (run/pusher.env), given to the server in its
  # environment rather than on its command line.
  local f=$PEERS_DIR/run/pusher.env
  mkdir -p "$PEERS_DIR/run"
  if [[ ! -s $f ]]; then
    local key secret
    key=$(openssl rand -hex 10) && secret=$(openssl rand -hex 16) || die "openssl rand failed"
    (umask 077 && printf 'PUSHER_KEY=%s\nPUSHER_SECRET=%s\n' "$key" "$secret" >"$f.tmp") && mv "$f.tmp" "$f"
  fi
  PUSHER_KEY=$(sed -n 's/^PUSHER_KEY=//p' "$f") PUSHER_SECRET=$(sed -n 's/^PUSHER_SECRET=//p' "$f") \
    NODE_PATH=$PEERS_DIR/node/node_modules run "pusher-$PUSHER_PORT" 127.0.0.1 "$PUSHER_PORT" \
    node "$HERE/pusher_server.js" --host 127.0.0.1 --port "$PUSHER_PORT" \
    --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
}

any_running() {
  local f
  for f in "$PEERS_DIR"/run/*.pid; do
    [[ -f $f ]] && kill -0 "$(cat "$f")" 2>/dev/null && return 0
  done
  return 1
}

start_all() {
  mkdir -p "$PEERS_DIR"
  chmod a+rx "$PEERS_DIR"
  # A new run gets new passwords; peers still running keep theirs.
  any_running || rm -f "$PEERS_DIR/run/secrets.env"
  load_secrets
  make_certs
  start_plain_echo
  start_tls_echo echo "$TLS_ECHO_PORT" --tls-min 1.2 --alpn "$ALPN_SERVER"
  start_tls_echo tls13 "$TLS13_ONLY_PORT" --tls-min 1.3
  start_tls_echo untrusted "$TLS_UNTRUSTED_PORT"
  start_tls_echo clientauth "$TLS_CLIENTAUTH_PORT" --client-ca "$PEERS_DIR/tls/ca.pem"
  start_tls_echo tls10 "$TLS10_ONLY_PORT" --tls-min 1.0 --tls-max 1.0
  start_tls_echo chain "$TLS_CHAIN_PORT"
  start_tinyproxy "$TINYPROXY_AUTH_PORT" auth
  start_tinyproxy "$TINYPROXY_OPEN_PORT" open
  start_dante "$DANTE_OPEN_PORT" none
  start_dante "$DANTE_AUTH_PORT" username
  start_perl_socks "$PERL_SOCKS_PORT"
  start_perl_socks "$PERL_SOCKS_AUTH_PORT" "$PROXY_USER" "$PROXY_PASS"
  start_microsocks "$MICROSOCKS_PORT"
  start_ws_echo "$WS_ECHO_PORT"
  start_ws_echo "$WS_ECHO_PROTO_PORT" --protocol chat.v1
  start_ws_echo "$WS_ECHO_TLS_PORT" --cert "$PEERS_DIR/tls/server.pem" --key "$PEERS_DIR/tls/server.key"
  start_py_ws_echo "$PY_WS_ECHO_PORT"
  start_mosquitto
  start_rabbitmq
  start_sio
  start_kraken
  start_signalr
  start_pusher
  write_env
  log "all peers up; port plan in $PEERS_DIR/peers.env"
}

stop_all() {
  rm -f "$PEERS_DIR/peers.env" "$PEERS_DIR/run/secrets.env"
  shopt -s nullglob
  local f pid pids=()
  for f in "$PEERS_DIR"/run/*.pid; do
    pid=$(cat "$f")
    # The run's password of dante's account ends with the run.
    if [[ $(basename "$f") == "dante-$DANTE_AUTH_PORT.pid" ]] && id "$SOCKS_SYS_USER" >/dev/null 2>&1; then
      usermod -p '!' "$SOCKS_SYS_USER" || true
    fi
    # Each peer was started with setsid: its PID is its process group, which
    # also holds its workers (dante, the forking SOCKS server).
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
    rm -f "$f"
  done
  local i
  for ((i = 0; i < 100; i++)); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  log "stopped ${#pids[@]} peer(s)"
}

status() {
  shopt -s nullglob
  local f
  for f in "$PEERS_DIR"/run/*.pid; do
    local pid
    pid=$(cat "$f")
    if kill -0 "$pid" 2>/dev/null; then echo "$(basename "$f" .pid): running ($pid)"; else echo "$(basename "$f" .pid): dead"; fi
  done
}

install() {
  local missing=()
  for c in tinyproxy danted microsocks openssl node npm; do command -v "$c" >/dev/null || missing+=("$c"); done
  /usr/bin/perl -MIO::Socket::Socks -e1 2>/dev/null || missing+=(libio-socket-socks-perl)
  ((${#missing[@]} == 0)) || die "missing ${missing[*]}: run tools/deps.sh test first"
  # npm packages from the committed lock file, into PEERS_DIR/node.
  local nd=$PEERS_DIR/node
  mkdir -p "$nd"
  if ! cmp -s "$HERE/package-lock.json" "$nd/package-lock.json" || [[ ! -d $nd/node_modules ]]; then
    cp "$HERE/package.json" "$HERE/package-lock.json" "$nd/"
    (cd "$nd" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci failed"
    log "npm packages installed in $nd"
  fi
}

cmd=${1:-}
[[ -n $cmd ]] || die "usage: peers.sh install|start-all|stop-all|status|start_<peer> [args]"
shift
case "$cmd" in
  install) install ;;
  start-all) start_all ;;
  stop-all) stop_all ;;
  status) status ;;
  start_* | make_certs | write_env)
    declare -F "$cmd" >/dev/null || die "unknown command $cmd"
    "$cmd" "$@"
    ;;
  *) die "unknown command $cmd" ;;
esac
