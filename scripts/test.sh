#!/bin/sh
# Builds corvane from scratch-or-incrementally and runs the whole test suite.
# Installs the Debian packages it needs when they are missing (apt-get; as root or
# through sudo), configures with CMake and Ninja, builds everything and runs CTest.
#
#   scripts/test.sh                                  # build dir: build
#   BUILD_DIR=build-asan scripts/test.sh -DSANITIZE=address,undefined
#
# Arguments are passed to CMake's configure step.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case $BUILD_DIR in
/*) ;;
*) BUILD_DIR=$ROOT/$BUILD_DIR ;;
esac

PACKAGES="build-essential cmake ninja-build pkg-config libzstd-dev libxxhash-dev libssl-dev
libgtest-dev zstd openssl openssh-server openssh-client strace"

missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then
        SUDO=""
    elif command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "Missing packages:$missing (run as root or install sudo)" >&2
        exit 1
    fi
    $SUDO apt-get update
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

cmake -G Ninja -S "$ROOT" -B "$BUILD_DIR" "$@"
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" -j2 --output-on-failure
