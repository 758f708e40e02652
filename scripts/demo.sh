#!/bin/sh
# The main job, end to end on this machine: installs the Debian packages that are
# missing (apt-get; as root or through sudo), builds corvane and corvane-server, starts
# a corvane-server on a free loopback port, copies a sample tree with corvane (with
# metadata and progress), shows what arrived and stops the server by its pid.
#
#   scripts/demo.sh                     # build dir: build
#   BUILD_DIR=build-demo scripts/demo.sh
#   KEEP=1 scripts/demo.sh              # keep the sample and the copy for a look
set -eu

. "$(dirname "$0")/common.sh"
install_missing build-essential cmake ninja-build pkg-config libzstd-dev libxxhash-dev libssl-dev \
    nlohmann-json3-dev libgtest-dev

echo "=== building corvane and corvane-server in $BUILD_DIR ==="
cmake -G Ninja -S "$ROOT" -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target corvane corvane-server

WORK=$(mktemp -d /tmp/corvane-demo.XXXXXX)
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    if [ "${KEEP:-}" = 1 ]; then
        echo "Kept $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "=== a sample tree in $WORK/sample ==="
mkdir -p "$WORK/sample/docs/notes" "$WORK/sample/photos 2024" "$WORK/sample/ünïcödé" \
    "$WORK/sample/src/lib/deep"
printf 'corvane sample tree\n' >"$WORK/sample/README"
printf 'a note with spaces in its name\n' >"$WORK/sample/docs/notes/meeting notes.txt"
printf 'grüße aus dem Verzeichnis\n' >"$WORK/sample/ünïcödé/grüße.txt"
printf 'int main(void) { return 0; }\n' >"$WORK/sample/src/main.c"
printf '#!/bin/sh\necho hi\n' >"$WORK/sample/src/run.sh"
chmod 755 "$WORK/sample/src/run.sh"
: >"$WORK/sample/src/lib/deep/empty"
head -c 5242880 /dev/urandom >"$WORK/sample/photos 2024/picture.raw"

# A free loopback port: a listener that cannot bind ends at once, so try the next.
is_listening() {
    hex=$(printf '%04X' "$1")
    # IPv4 sockets, and IPv6 ones (a dual-stack listener shows only there).
    grep -qE ":$hex [0-9A-F]+:0000 0A" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
port=$((20000 + $$ % 20000))
tries=0
while :; do
    tries=$((tries + 1))
    if [ "$tries" -gt 50 ]; then
        echo "No free port found for corvane-server" >&2
        exit 1
    fi
    if is_listening "$port"; then
        port=$((port + 1))
        continue
    fi
    "$BUILD_DIR/corvane-server" -p "$port" 2>"$WORK/server.log" &
    SERVER_PID=$!
    waited=0
    while [ "$waited" -lt 50 ] && kill -0 "$SERVER_PID" 2>/dev/null && ! is_listening "$port"; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$SERVER_PID" 2>/dev/null && is_listening "$port"; then
        break
    fi
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    port=$((port + 1))
done
echo "=== corvane-server (pid $SERVER_PID) listens on port $port ==="

echo "=== corvane -M --progress --server-port $port sample $WORK/received ==="
status=0
(cd "$WORK" && "$BUILD_DIR/corvane" -M --progress --server-port "$port" sample "$WORK/received") ||
    status=$?
echo "corvane exit status: $status"

echo "=== what arrived below $WORK/received ==="
(cd "$WORK/received" && find . -type f -exec ls -l {} + | sort -k9)
if diff -r "$WORK/sample" "$WORK/received/sample" >/dev/null; then
    echo "=== the copy is identical to the sample ==="
else
    echo "=== the copy differs from the sample ===" >&2
    status=1
fi

kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
echo "=== corvane-server stopped ==="
exit "$status"
