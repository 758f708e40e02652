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

. "$(dirname "$0")/common.sh"
install_missing build-essential cmake ninja-build pkg-config libzstd-dev libxxhash-dev libssl-dev libinih-dev libacl1-dev \
    nlohmann-json3-dev libgtest-dev zstd openssl openssh-server openssh-client strace dpkg-dev groff-base \
    bash-completion systemd

cmake -G Ninja -S "$ROOT" -B "$BUILD_DIR" "$@"
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" -j2 --output-on-failure
