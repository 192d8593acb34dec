#!/usr/bin/env bash
# A station's sync through a real proxy, Debian's squid, as a company's network has it: the lines
# go through it to the server, and the proxy's own refusal confirms nothing and is named as the
# proxy's. The server listens off loopback, on an address of a network namespace of the test's
# own (Qt never sends a loopback address through a proxy). Usage: proxy-sync.sh VEKHISTORY VEKCTL
set -euo pipefail
vekhistory=$1 vekctl=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "squid works as its own user only when started as root"
command -v squid >/dev/null || [ -x /usr/sbin/squid ] || skip "no squid (apt-get install squid)"
if [ -z "${VEK_PROXY_NETNS:-}" ]; then
    unshare --net true 2>/dev/null || skip "no network namespace here (a chroot or a container)"
    exec env VEK_PROXY_NETNS=1 unshare --net "$0" "$@"
fi
PATH=$PATH:/usr/sbin
ip link set lo up
ip link add vek0 type veth peer name vek1
ip addr add 192.0.2.10/24 dev vek0
ip link set vek0 up
ip link set vek1 up

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 777 "$work/squid"
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:3128
visible_hostname vektool-test
acl refused dst 192.0.2.11
http_access deny refused
http_access allow all
cache deny all
access_log stdio:$work/squid/access.log
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
shutdown_lifetime 0 seconds
CONF
squid -N -f "$work/squid.conf" &
token=$("$vekhistory" token add --db "$work/history.db" --role station --name bancada-1)
"$vekhistory" serve --db "$work/history.db" --listen 192.0.2.10:8470 2>/dev/null &
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/3128) 2>/dev/null && (exec 3<>/dev/tcp/192.0.2.10/8470) 2>/dev/null &&
        break
    sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/3128) 2>/dev/null || {
    grep -q "shm_open" "$work/squid/cache.log" && skip "squid needs a writable /dev/shm, which this root lacks"
    echo "FAIL: squid did not start:"
    cat "$work/squid/cache.log"
    exit 1
}

cat >"$work/visitas.jsonl" <<'LINE'
{"visit":"6f1f0b5e-3c1a-4d2b-9e8f-0a1b2c3d4e5f","journal":"0d9c8b7a-6e5f-4a3b-8c2d-1e0f9a8b7c6d","seq":1,"prev":"","station":"bancada-1","utc_offset":"-03:00","time":"2026-12-01T10:00:00.000Z","identifier":"0011A2B3-44C5D6E7-8899FA0B","result":"serviced"}
LINE
export http_proxy=http://127.0.0.1:3128 HTTP_PROXY=http://127.0.0.1:3128 VEKCTL_TOKEN=$token
unset no_proxy NO_PROXY
fail() { echo "FAIL: $*"; exit 1; }

set +e
refused=$("$vekctl" sync "$work/visitas.jsonl" --to http://192.0.2.11:8470 2>&1)
code=$?
set -e
echo "$refused"
[ $code -eq 13 ] || fail "a proxy's refusal ended with $code, not 13"
grep -q "o proxy 127.0.0.1:3128 respondeu no lugar do servidor" <<<"$refused" ||
    fail "the proxy's refusal is not named as the proxy's"

through=$("$vekctl" sync "$work/visitas.jsonl" --to http://192.0.2.10:8470 2>&1) ||
    fail "the sync through the proxy failed: $through"
echo "$through"
grep -q "pelo proxy 127.0.0.1:3128" <<<"$through" || fail "the proxy is not named"
grep -q "Histórico em dia: 1 visita(s) enviada(s)" <<<"$through" || fail "the line was not stored"
grep -q "POST http://192.0.2.10:8470/api/v1/visits" "$work/squid/access.log" ||
    fail "the lines did not go through the proxy"
again=$("$vekctl" sync "$work/visitas.jsonl" --to http://192.0.2.10:8470 2>&1)
grep -q "Histórico em dia: 0" <<<"$again" || fail "the server does not hold the line: $again"
echo "ok: through the proxy, and its refusal named as its own"
