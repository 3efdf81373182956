#!/usr/bin/env bash
# Installs what Portvane needs on Debian 12, builds it, and then either starts the client in
# the foreground, runs every test, or runs the benchmarks.
#
#   scripts/setup.sh run [client options]   install, build, start vedizuda
#   scripts/setup.sh test                   install, build (plain and sanitized), run all tests
#   scripts/setup.sh bench                  install, build, run the benchmarks (with the real
#                                           kernel's USB/IP speed runs in qemu)
set -euo pipefail

cd "$(dirname "$0")/.."
mode=${1:-}
shift || true

packages=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libmbedtls-dev liblz4-dev libtinyxml2-dev
  libgtest-dev libbenchmark-dev clang
  python3 python3-pytest python3-lz4 python3-fuse fuse3
  util-linux iproute2 nftables kmod openssl socat avahi-daemon strace
  qemu-system-x86 busybox-static cpio xz-utils usbip
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)

build() { # build-dir [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$mode" in
  run)
    install_packages
    build build
    exec build/vedizuda "$@"
    ;;
  test)
    install_packages
    build build-asan -DPORTVANE_SANITIZE=ON -DPORTVANE_BENCH=OFF
    echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -L sanitized
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TSAN=ON -DPORTVANE_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target portvane_unit
    echo "== the thread suites under ThreadSanitizer"
    ctest --test-dir build-tsan --output-on-failure -L threads
    build build
    ctest --test-dir build --output-on-failure
    ;;
  bench)
    install_packages
    build build
    for b in build/bench/bench_*; do "$b"; done
    echo "== a USB disk through the real kernel in qemu: our client against the kernel's own USB/IP"
    /usr/bin/python3 tests/qemu/real_kernel.py bench --build build
    ;;
  *)
    echo "usage: $0 run [client options] | test | bench" >&2
    exit 2
    ;;
esac
