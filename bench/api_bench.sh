#!/usr/bin/env bash
# The API under wrk over HTTPS with keep-alive, beside nginx answering a fixed
# small JSON body, in one run on this machine:
#   1. nginx                 GET /            wrk -c32
#   2. the service           GET /api/ltiinfo  wrk -c32, same settings
#   3. the service           GET /api/modules  wrk -c1 (latency) and -c4 (throughput)
# and the modules latency beside its query floor (the ping's round trip times
# the statements one modules list runs, both measured by api_server).
#
#   bench/api_bench.sh
# Knobs (environment): DURATION (15s), MODULES_DURATION (30s), ROUNDS of
# nginx/ltiinfo pairs (2), CONNECTIONS (32), MYSQL_PORT (27306), NGINX_PORT (27443).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=${DURATION:-15s}
modules_duration=${MODULES_DURATION:-30s}
rounds=${ROUNDS:-2}
conns=${CONNECTIONS:-32}
mysql_port=${MYSQL_PORT:-27306}
nginx_port=${NGINX_PORT:-27443}
cores=$(nproc)

MODULON_BENCH=1 scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j "$cores" --target api_server

# The load average before anything of ours runs: the others' work on the machine.
load_before=$(uptime | sed 's/.*load average: //')
work=$(mktemp -d /tmp/modulon-api-bench.XXXXXX)
dbdir="$root/build/release/mariadb"
api_pid=""
nginx_pid=""
cleanup() {
  set +e
  if [[ -n "$api_pid" ]] && kill -0 "$api_pid" 2>/dev/null; then
    kill -TERM "$api_pid"
    wait "$api_pid"
  fi
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid"
    wait "$nginx_pid"
  fi
  scripts/mariadb stop "$dbdir"
  rm -rf "$work"
}
trap cleanup EXIT

# A server left over from an interrupted run would hold the data directory.
scripts/mariadb stop "$dbdir"
scripts/mariadb start "$dbdir" "$mysql_port"
export MODULON_TEST_MYSQL_SOCKET="$dbdir/mysqld.sock"
export MODULON_TEST_MYSQL_PORT="$mysql_port"
export MODULON_TEST_MARIADB_DIR="$dbdir"
export MODULON_TEST_MARIADB_CTL="$root/scripts/mariadb"

# The service's log (one line a request, as in production) goes to a file.
build/release/bench/api_server "$work/tls" >"$work/api.out" 2>"$work/api.log" &
api_pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready 1$' "$work/api.out" && break
  if ! kill -0 "$api_pid" 2>/dev/null; then
    echo "api_server stopped:" >&2
    tail -n 20 "$work/api.log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^ready 1$' "$work/api.out" || { echo "api_server is not ready after 60s" >&2; exit 1; }
# The latest value api_server printed under a name.
value() { awk -v k="$1" '$1 == k { v = $2 } END { print v }' "$work/api.out"; }
api_port=$(value port)
session=$(value session)
ping_start=$(value ping_median_us)
# Has api_server take its measurements again (ping, floor, parts) and waits for them.
measure() {
  kill -USR1 "$api_pid"
  for _ in $(seq 1 600); do
    grep -q "^measured $1\$" "$work/api.out" && return 0
    sleep 0.1
  done
  echo "api_server did not measure" >&2
  exit 1
}

# nginx with its own configuration: one worker per core, the same certificate,
# keep-alive without a request cap (the service has none), no access log.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $(value cert);
    ssl_certificate_key $(value key);
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      default_type application/json;
      return 200 '{"course_code":"PLAN-101","course_name":"Planning","is_instructor":true}';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -ksf "https://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -ksf "https://127.0.0.1:$nginx_port/" >/dev/null || { echo "nginx does not answer" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# Runs wrk; prints its output and leaves "rps p50 p75 p90 p99" (ms) in $work/last.
run_wrk() {
  local name=$1
  shift
  echo "== $name   load: $(uptime | sed 's/.*load average: //')"
  wrk "$@" >"$work/wrk.txt"
  cat "$work/wrk.txt"
  if grep -qE 'Non-2xx|Socket errors' "$work/wrk.txt"; then
    echo "$name: wrk saw failed requests" >&2
    exit 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) } $1 == "75%" { p75 = ms($2) }
    $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%s %.3f %.3f %.3f %.3f\n", rps, p50, p75, p90, p99 }' "$work/wrk.txt" >"$work/last"
}

auth="Authorization: KS $session"
nginx_url="https://127.0.0.1:$nginx_port/"
info_url="https://127.0.0.1:$api_port/api/ltiinfo"
modules_url="https://127.0.0.1:$api_port/api/modules"

# A short warm-up of each, then the measured pairs back to back.
wrk -t2 -c"$conns" -d3s "$nginx_url" >/dev/null
wrk -t2 -c"$conns" -d3s -H "$auth" "$info_url" >/dev/null
summary=()
for r in $(seq 1 "$rounds"); do
  run_wrk "nginx (round $r)" -t2 -c"$conns" -d"$duration" --latency "$nginx_url"
  read -r n_rps n50 n75 n90 n99 <"$work/last"
  run_wrk "/api/ltiinfo (round $r)" -t2 -c"$conns" -d"$duration" --latency -H "$auth" "$info_url"
  read -r i_rps i50 i75 i90 i99 <"$work/last"
  summary+=("$(printf '%-22s %10s %8s %8s %8s %8s' "nginx r$r" "$n_rps" "$n50" "$n75" "$n90" "$n99")")
  summary+=("$(printf '%-22s %10s %8s %8s %8s %8s   x nginx: %s' "/api/ltiinfo r$r" "$i_rps" "$i50" "$i75" "$i90" \
    "$i99" "$(awk -v a="$i_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')")")
done

# The floor is taken right before the modules runs: the ping drifts while the
# database settles after the seeding, and with the machine's other work.
wrk -t1 -c1 -d3s -H "$auth" "$modules_url" >/dev/null
measure 1
floor=$(value query_floor_ms)
ping_floor=$(value ping_median_us)
parts="$(value parts_datastore_ms) ms datastore reads, $(value parts_canvas_ms) ms Canvas list,"
parts+=" $(value parts_request_ms) ms whole request; each read (us): activity with categories"
parts+=" $(value parts_activity_us), user record $(value parts_user_us), instruction"
parts+=" $(value parts_instruction_us), a ping between them $(value parts_ping_us)"
for c in 1 4; do
  threads=$((c < 2 ? 1 : 2))
  run_wrk "/api/modules -c$c" -t"$threads" -c"$c" -d"$modules_duration" --latency --timeout 10s -H "$auth" "$modules_url"
  read -r m_rps m50 m75 m90 m99 <"$work/last"
  summary+=("$(printf '%-22s %10s %8s %8s %8s %8s   p50 / floor: %s' "/api/modules -c$c" "$m_rps" "$m50" "$m75" \
    "$m90" "$m99" "$(awk -v a="$m50" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')")")
  if ((c == 1)); then
    measure 2
    ping_between=$(value ping_median_us)
  fi
done

kill -TERM "$api_pid"
wait "$api_pid" || true
api_pid=""

echo
echo "== summary ($(date -u +%Y-%m-%dT%H:%M:%SZ), $cores cores, load average before the run: $load_before," \
  "after: $(uptime | sed 's/.*load average: //'))"
printf '%-22s %10s %8s %8s %8s %8s   (latency in ms)\n' "" "req/s" "p50" "p75" "p90" "p99"
printf '%s\n' "${summary[@]}"
echo "statements per /api/modules: $(value modules_queries) (other commands: $(value modules_admin_commands))"
echo "ping median (us): $ping_start at start, $ping_floor before the modules runs (the floor's)," \
  "$ping_between after -c1, $(value ping_after_median_us) at the end"
echo "query floor: $floor ms"
echo "alone, one after the other, before the modules runs: $parts"
