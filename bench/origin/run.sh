#!/usr/bin/env bash
# Requests per second of the loopback origin against nginx, both serving the
# same 50 KB script on loopback with one request per connection, measured by
# wrk in alternating rounds. Prints the median of each and the ratio
# origin/nginx; the medians keep a busy machine's swings out of the ratio.
#   bench/origin/run.sh [BUILD_DIR]     (default: build)
#   ROUNDS=3 WRK_THREADS=4 WRK_CONNECTIONS=64 WRK_DURATION=10s
# Needs nginx-light and wrk (scripts/bootstrap.sh --bench).
set -euo pipefail

build=$(realpath "${1:-build}")
bench_bin="$build/bin/origin_bench"
rounds=${ROUNDS:-3} threads=${WRK_THREADS:-4} connections=${WRK_CONNECTIONS:-64} duration=${WRK_DURATION:-10s}
nginx_port=18443
[[ -x "$bench_bin" ]] || { echo "build first: $bench_bin is missing" >&2; exit 1; }
command -v wrk >/dev/null && [[ -x /usr/sbin/nginx ]] || { echo "needs wrk and nginx-light" >&2; exit 1; }

work=$(mktemp -d /tmp/pellora-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/js"
# 51200 bytes of script text.
python3 -c "import sys; line = 'console.log(\"pellora benchmark line\");\n'; s = line * (51200 // len(line) + 1); sys.stdout.write(s[:51199] + '\n')" \
  > "$work/www/js/app.js"

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  default_type application/javascript;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
mkdir -p "$work/tmp"

wait_for_port() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/js/app.js" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# Prints the requests per second wrk measured at the address.
measure() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  echo "$out" >&2
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "warning: errors above" >&2; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$bench_bin" "$work/www" > "$work/origin.log" 2>&1 &
pids+=($!)
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
# The port is fixed: make sure it is this origin that answers, not another one.
for _ in $(seq 100); do grep -q ready "$work/origin.log" && break; sleep 0.05; done
grep -q ready "$work/origin.log" || { cat "$work/origin.log" >&2; exit 1; }
wait_for_port 8443
wait_for_port "$nginx_port"

origins=() nginxes=()
for round in $(seq "$rounds"); do
  echo "== round $round: origin (LocalOriginServer) ==" >&2
  origins+=("$(measure "http://127.0.0.1:8443/js/app.js")")
  echo "== round $round: nginx ==" >&2
  nginxes+=("$(measure "http://127.0.0.1:$nginx_port/js/app.js")")
done

origin=$(median "${origins[@]}") nginx=$(median "${nginxes[@]}")
printf 'origin %s req/s (rounds: %s)\nnginx  %s req/s (rounds: %s)\nratio  %s\n' \
  "$origin" "${origins[*]}" "$nginx" "${nginxes[*]}" \
  "$(awk -v a="$origin" -v b="$nginx" 'BEGIN { printf "%.2f", a / b }')"
