#!/usr/bin/env bash
# The service under wrk over HTTPS with keep-alive, beside nginx serving the
# same things, in one run on this machine:
#   1. a static file   GET /en/file-2k.txt (2048 bytes, bench/static)   wrk -c32, nginx then the service
#   2. a small JSON    GET /api/ltiinfo (nginx: the same body, fixed)    wrk -c32, nginx then the service
#   3. the module list GET /api/modules, a course of 20 modules x 15 items, then one of
#                      50 x 30: wrk -c1 (latency) and -c4 (throughput)
# and the module list's latency beside its floor: the Canvas module list alone
# plus a ping's round trip for each statement the list runs (both measured by
# api_server right before the runs). Ends with the table of the speed targets
# (bench/targets.sh).
#
#   bench/api_bench.sh
# Knobs (environment): DURATION (15s), MODULES_DURATION (30s), ROUNDS of
# nginx/service pairs (2), CONNECTIONS (32), MYSQL_PORT (27306), NGINX_PORT
# (27443), JOBS for the build (the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/targets.sh

duration=${DURATION:-15s}
modules_duration=${MODULES_DURATION:-30s}
rounds=${ROUNDS:-2}
conns=${CONNECTIONS:-32}
mysql_port=${MYSQL_PORT:-27306}
nginx_port=${NGINX_PORT:-27443}
cores=$(nproc)
jobs=${JOBS:-$cores}

# /api/modules -c1 p50 for 20 modules x 15 items before the list's reads were
# batched: 921 statements a list, the median of the four runs (50.5-57.8 ms)
# in bench/README.md's figures of 2026-12-16. The target is 10 times faster.
before_modules_p50_ms=53
static_path=/en/file-2k.txt

MODULON_BENCH=1 scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target api_server

# The load average before anything of ours runs: the others' work on the machine.
load_before=$(uptime | sed 's/.*load average: //')
work=$(mktemp -d /tmp/modulon-api-bench.XXXXXX)
export TARGETS_FILE="$work/targets"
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

# Starts api_server with a course of $1 (MODULESxITEMS) and waits until it is
# ready; its outputs go to $api_out, the service's log (one line a request, as
# in production) to $work/api-$1.log. One at a time: each makes the database afresh.
api_out=""
start_api() {
  api_out="$work/api-$1.out"
  build/release/bench/api_server --course "$1" --static "$root/bench/static" "$work/api-$1" \
    >"$api_out" 2>"$work/api-$1.log" &
  api_pid=$!
  for _ in $(seq 1 1200); do
    grep -q '^ready 1$' "$api_out" && return 0
    if ! kill -0 "$api_pid" 2>/dev/null; then
      echo "api_server stopped:" >&2
      tail -n 20 "$work/api-$1.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "api_server is not ready after 120s" >&2
  exit 1
}
stop_api() {
  kill -TERM "$api_pid"
  wait "$api_pid" || true
  api_pid=""
}
# The latest value api_server printed under a name.
value() { awk -v k="$1" '$1 == k { v = $2 } END { print v }' "$api_out"; }
# Has api_server take its measurements again (ping, floor, parts) and waits for them.
measure() {
  kill -USR1 "$api_pid"
  for _ in $(seq 1 1200); do
    grep -q "^measured $1\$" "$api_out" && return 0
    sleep 0.1
  done
  echo "api_server did not measure" >&2
  exit 1
}

start_api 20x15
api_port=$(value port)
session=$(value session)

# nginx with its own configuration: one worker per core, the same certificate,
# the same static folder, keep-alive without a request cap (the service has
# none), no access log.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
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
  server {
    listen 127.0.0.1:$nginx_port ssl;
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
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -ksf "https://127.0.0.1:$nginx_port/api/ltiinfo" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -ksf "https://127.0.0.1:$nginx_port/api/ltiinfo" >/dev/null ||
  { echo "nginx does not answer" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
# Both must send the very same file.
if ! cmp -s <(curl -ksf "https://127.0.0.1:$nginx_port$static_path") "$root/bench/static$static_path" ||
  ! cmp -s <(curl -ksf "https://127.0.0.1:$api_port$static_path") "$root/bench/static$static_path"; then
  echo "nginx and the service do not both serve $static_path" >&2
  exit 1
fi

# Runs wrk; prints its output and leaves "rps p50 p75 p90 p99 load" (latency in
# ms, the 1-minute load average before the run) in $work/last.
run_wrk() {
  local name=$1 load
  shift
  load=$(load1)
  echo "== $name   load: $(uptime | sed 's/.*load average: //')"
  wrk "$@" >"$work/wrk.txt"
  cat "$work/wrk.txt"
  if grep -qE 'Non-2xx|Socket errors' "$work/wrk.txt"; then
    echo "$name: wrk saw failed requests" >&2
    exit 1
  fi
  awk -v loadavg="$load" '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) } $1 == "75%" { p75 = ms($2) }
    $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%s %.3f %.3f %.3f %.3f %s\n", rps, p50, p75, p90, p99, loadavg }' "$work/wrk.txt" >"$work/last"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

auth="Authorization: KS $session"

# A short warm-up of each, then the measured pairs back to back: nginx, then
# the service with the same wrk settings.
summary=()
for what in "$static_path" /api/ltiinfo; do
  wrk -t2 -c"$conns" -d3s "https://127.0.0.1:$nginx_port$what" >/dev/null
  wrk -t2 -c"$conns" -d3s -H "$auth" "https://127.0.0.1:$api_port$what" >/dev/null
done
for r in $(seq 1 "$rounds"); do
  for what in "$static_path" /api/ltiinfo; do
    figure=$([[ "$what" == "$static_path" ]] && echo "static 2 KB" || echo "$what")
    run_wrk "nginx $what (round $r)" -t2 -c"$conns" -d"$duration" --latency "https://127.0.0.1:$nginx_port$what"
    read -r n_rps n50 n75 n90 n99 n_load <"$work/last"
    run_wrk "modulon $what (round $r)" -t2 -c"$conns" -d"$duration" --latency -H "$auth" \
      "https://127.0.0.1:$api_port$what"
    read -r m_rps m50 m75 m90 m99 m_load <"$work/last"
    summary+=("$(printf '%-26s %10s %8s %8s %8s %8s' "nginx $what r$r" "$n_rps" "$n50" "$n75" "$n90" "$n99")")
    summary+=("$(printf '%-26s %10s %8s %8s %8s %8s   x nginx: %s' "modulon $what r$r" "$m_rps" "$m50" "$m75" \
      "$m90" "$m99" "$(ratio "$m_rps" "$n_rps")")")
    target_row "$figure, req/s, r$r" req/s "$m_rps" nginx "$n_rps" ">=" 0.8 "$n_load / $m_load"
    target_row "$figure, p99, r$r" ms "$m99" nginx "$n99" "<=" 1.0 "$n_load / $m_load"
  done
done

# One course's module list: the floor taken right before the runs (the ping
# drifts while the database settles after the seeding, and with the machine's
# other work), then wrk -c1 and -c4.
modules_runs() {
  local course=$1 modules_url="https://127.0.0.1:$api_port/api/modules"
  wrk -t1 -c1 -d3s -H "$auth" "$modules_url" >/dev/null
  measure 1
  local floor query_floor ping_floor ping_between="" parts
  floor=$(value floor_ms)
  query_floor=$(value query_floor_ms)
  ping_floor=$(value ping_median_us)
  parts="$(value parts_datastore_ms) ms datastore reads, $(value parts_canvas_ms) ms Canvas list,"
  parts+=" $(value parts_request_ms) ms whole request; each read (us): planning $(value parts_planning_us),"
  parts+=" instructions $(value parts_instructions_us), activities with categories"
  parts+=" $(value parts_activities_us), user records $(value parts_users_us), a ping between them"
  parts+=" $(value parts_ping_us)"
  local c threads m_rps m50 m75 m90 m99 m_load
  for c in 1 4; do
    threads=$((c < 2 ? 1 : 2))
    run_wrk "/api/modules $course -c$c" -t"$threads" -c"$c" -d"$modules_duration" --latency --timeout 10s \
      -H "$auth" "$modules_url"
    read -r m_rps m50 m75 m90 m99 m_load <"$work/last"
    summary+=("$(printf '%-26s %10s %8s %8s %8s %8s   p50 / floor: %s, / query floor: %s' \
      "/api/modules $course -c$c" "$m_rps" "$m50" "$m75" "$m90" "$m99" "$(ratio "$m50" "$floor")" \
      "$(ratio "$m50" "$query_floor")")")
    if ((c == 1)); then
      if [[ "$course" == 20x15 ]]; then
        target_row "/api/modules $course, p50 -c1" ms "$m50" floor "$floor" "<=" 1.3 "$m_load"
        target_row "/api/modules $course, p50 -c1" ms "$m50" before "$before_modules_p50_ms" "<=" 0.1 "$m_load"
      else
        target_row "/api/modules $course, p50 -c1" ms "$m50" floor "$floor" - - "$m_load"
      fi
      measure 2
      ping_between=$(value ping_median_us)
    fi
  done
  local counted
  counted="statements per /api/modules: $(value modules_queries)"
  counted+=" (other commands: $(value modules_admin_commands)), answer $(value modules_body_bytes) bytes"
  notes+=("$course: $counted")
  notes+=("$course: floor $floor ms (Canvas list + statements x ping), query floor $query_floor ms")
  notes+=("$course: ping median (us): $ping_floor before the modules runs (the floors'), $ping_between after -c1")
  notes+=("$course: alone, one after the other, before the modules runs: $parts")
}
# Stops the service; its last ping (taken on the way out) goes to the notes.
stop_api_noting() {
  stop_api
  notes+=("$1: ping median (us) at the end: $(value ping_after_median_us)")
}
notes=()
modules_runs 20x15
stop_api_noting 20x15
start_api 50x30
session=$(value session)
api_port=$(value port)
auth="Authorization: KS $session"
modules_runs 50x30
stop_api_noting 50x30

echo
echo "== summary ($(date -u +%Y-%m-%dT%H:%M:%SZ), $cores cores, load average before the run: $load_before," \
  "after: $(uptime | sed 's/.*load average: //'))"
printf '%-26s %10s %8s %8s %8s %8s   (latency in ms)\n' "" "req/s" "p50" "p75" "p90" "p99"
printf '%s\n' "${summary[@]}"
printf '%s\n' "${notes[@]}"
echo
echo "== targets (wrk -t2 -c$conns -d$duration; modules wrk -t1 -c1 -d$modules_duration;" \
  "ratio = service / reference)"
targets_table
