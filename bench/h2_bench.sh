#!/usr/bin/env bash
# HTTP/2 over TLS with h2load, the service beside nginx serving the same
# things, in one run on this machine:
#   a static file      GET /en/file-2k.txt (2048 bytes, bench/static)
#   a small JSON       GET /api/ltiinfo with the session (nginx: a fixed body)
# both with the same h2load settings, back to back, ROUNDS times; ends with
# the table of the speed targets (bench/targets.sh).
#
#   bench/h2_bench.sh
# Knobs (environment): DURATION (15, seconds), ROUNDS (2), CLIENTS (32),
# STREAMS per client (10), MYSQL_PORT (27306), NGINX_PORT (27443), JOBS for
# the build (the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/targets.sh

duration=${DURATION:-15}
rounds=${ROUNDS:-2}
clients=${CLIENTS:-32}
streams=${STREAMS:-10}
mysql_port=${MYSQL_PORT:-27306}
nginx_port=${NGINX_PORT:-27443}
cores=$(nproc)
jobs=${JOBS:-$cores}
static_path=/en/file-2k.txt

MODULON_BENCH=1 scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target api_server

load_before=$(uptime | sed 's/.*load average: //')
work=$(mktemp -d /tmp/modulon-h2-bench.XXXXXX)
export TARGETS_FILE="$work/targets"
dbdir="$root/build/release/mariadb"
api_pid=""
nginx_pid=""
cleanup() {
  set +e
  [[ -n "$api_pid" ]] && kill -TERM "$api_pid" 2>/dev/null && wait "$api_pid"
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid"
  scripts/mariadb stop "$dbdir"
  rm -rf "$work"
}
trap cleanup EXIT

scripts/mariadb stop "$dbdir"
scripts/mariadb start "$dbdir" "$mysql_port"
export MODULON_TEST_MYSQL_SOCKET="$dbdir/mysqld.sock"

# The service as main builds it, with a launched instructor's session.
build/release/bench/api_server --static "$root/bench/static" "$work/tls" >"$work/api.out" 2>"$work/api.log" &
api_pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready 1$' "$work/api.out" && break
  kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; exit 1; }
  sleep 0.1
done
value() { awk -v k="$1" '$1 == k { v = $2 } END { print v }' "$work/api.out"; }
api_port=$(value port)
session=$(value session)

# nginx: one worker per core, the same certificate, HTTP/2, the same files,
# keep-alive without a request cap, no access log.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  http2_max_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $(value cert);
    ssl_certificate_key $(value key);
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root/bench/static;
    location = /api/ltiinfo {
      default_type application/json;
      return 200 '{"course_code":"PLAN-101","course_name":"Planning","is_instructor":true}';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -ksf --http2 "https://127.0.0.1:$nginx_port$static_path" >/dev/null 2>&1 && break
  sleep 0.1
done
# Both must send the very same file.
if ! cmp -s <(curl -ksf --http2 "https://127.0.0.1:$nginx_port$static_path") "$root/bench/static$static_path" ||
  ! cmp -s <(curl -ksf --http2 "https://127.0.0.1:$api_port$static_path") "$root/bench/static$static_path"; then
  echo "nginx and the service do not both serve $static_path" >&2
  exit 1
fi

# Runs h2load for DURATION seconds; leaves "rps p50 p90 p99 load" (ms, from
# its per-request log; the 1-minute load average before the run) in $work/last.
run() {
  local name=$1 load
  shift
  load=$(load1)
  echo "== $name   load: $(uptime | sed 's/.*load average: //')"
  rm -f "$work/h2load.log"
  h2load -c"$clients" -m"$streams" -t1 -D "$duration" --warm-up-time=2 --log-file="$work/h2load.log" "$@" \
    >"$work/h2load.txt"
  grep -E '^(finished|requests|status codes|traffic)' "$work/h2load.txt"
  if ! grep -qE 'requests: .* 0 failed, 0 errored' "$work/h2load.txt" ||
    ! grep -qE 'status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' "$work/h2load.txt"; then
    echo "$name: h2load saw failed requests" >&2
    exit 1
  fi
  local rps
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s,?$/) { print $(i - 1); exit } }' \
    "$work/h2load.txt")
  # Third column: the request's time in microseconds.
  cut -f3 "$work/h2load.log" | sort -n | awk -v rps="$rps" -v loadavg="$load" '
    { v[NR] = $1 }
    END {
      printf "%s %.3f %.3f %.3f %s\n", rps, v[int(NR * 0.5)] / 1000, v[int(NR * 0.9)] / 1000, v[int(NR * 0.99)] / 1000, loadavg
    }' \
    >"$work/last"
}

summary=()
for r in $(seq 1 "$rounds"); do
  for what in "$static_path" "/api/ltiinfo"; do
    figure=$([[ "$what" == "$static_path" ]] && echo "static 2 KB" || echo "$what")
    run "nginx $what (round $r)" "https://127.0.0.1:$nginx_port$what"
    read -r n_rps n50 n90 n99 n_load <"$work/last"
    run "modulon $what (round $r)" -H "Authorization: KS $session" "https://127.0.0.1:$api_port$what"
    read -r m_rps m50 m90 m99 m_load <"$work/last"
    target_row "$figure, HTTP/2 req/s, r$r" req/s "$m_rps" nginx "$n_rps" ">=" 0.8 "$n_load / $m_load"
    summary+=("$(printf '%-28s %10s %8s %8s %8s' "nginx $what r$r" "$n_rps" "$n50" "$n90" "$n99")")
    summary+=("$(printf '%-28s %10s %8s %8s %8s   x nginx: %s' "modulon $what r$r" "$m_rps" "$m50" "$m90" "$m99" \
      "$(awk -v a="$m_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')")")
  done
done

echo
echo "== summary ($(date -u +%Y-%m-%dT%H:%M:%SZ), $cores cores, h2load -c$clients -m$streams -t1 -D $duration," \
  "load average before: $load_before, after: $(uptime | sed 's/.*load average: //'))"
printf '%-28s %10s %8s %8s %8s   (latency in ms)\n' "" "req/s" "p50" "p90" "p99"
printf '%s\n' "${summary[@]}"
echo
echo "== targets (h2load -c$clients -m$streams -t1 -D $duration; ratio = service / reference)"
targets_table
