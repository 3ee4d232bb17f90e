# Shared by the updater's benchmark scripts (sourced): loopback ports, a
# private nginx, timing, and the served files of the transfer benchmarks.

# A free TCP port on 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (two minutes at most) until something accepts on the port.
wait_accepting() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
for _ in range(1200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}

# make_served_files FOLDER: one file of 100 MiB ("big.vrz") and 1000 small
# files of 1 to 8 KiB ("small/s0000.vrz" ...), the same bytes every time for
# the big one; sets SMALL_FILES to the small files' names.
make_served_files() {
  mkdir -p "$1/small"
  chmod 755 "$1" "$1/small"
  /usr/bin/python3 - "$1" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
with open(os.path.join(root, "big.vrz"), "wb") as f:
    block = bytes(rnd.getrandbits(8) for _ in range(1 << 16))
    for i in range(1600):
        f.write(block[i % 7:] + block[:i % 7])
for i in range(1000):
    with open(os.path.join(root, "small", "s%04d.vrz" % i), "wb") as f:
        f.write(os.urandom(rnd.randint(1024, 8192)))
PY
  SMALL_FILES=$(cd "$1/small" && ls)
}

# start_nginx FOLDER HTTP-LINES SERVER-BLOCKS: nginx with a private
# configuration in FOLDER, in the background (its pid in NGINX_PID);
# HTTP-LINES (logging) and SERVER-BLOCKS go into its http block. The caller
# waits for its ports with wait_accepting.
start_nginx() {
  mkdir -p "$1"
  cat > "$1/nginx.conf" <<CONF
daemon off;
master_process off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 256; }
http {
$2
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  default_type application/octet-stream;
  keepalive_requests 100000;
$3
}
CONF
  /usr/sbin/nginx -e "$1/error.log" -p "$1" -c "$1/nginx.conf" &
  NGINX_PID=$!
}

# Seconds of the monotonic clock; the difference of two, to the millisecond;
# the least of its arguments.
now() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }
elapsed() { /usr/bin/python3 -c "print('%.3f' % ($2 - $1))"; }
best() { /usr/bin/python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
