#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [group...]   groups: build (default), bench, fuzz, format,
#        thread-safety, package (what scripts/test-package.sh checks the packages with:
#        lintian, and promtool from prometheus), windows (MinGW-w64 cross toolchains, zlib
#        and GoogleTest sources for them, Wine, and what the status window's check on a
#        virtual display needs)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    build) pkgs+=(build-essential cmake pkg-config zlib1g-dev libgtest-dev libgmock-dev
                  libglib2.0-dev libasio-dev libsodium-dev libsimpleini-dev libx11-dev
                  libgtk-3-dev libsqlite3-dev xvfb xauth fonts-nanum
                  libsystemd-dev curl
                  # the database a cluster of servers shares, and its tests' own server
                  libpq-dev postgresql-15
                  # the manual pages, made from the programs' --help
                  help2man) ;;
    bench) pkgs+=(libbenchmark-dev libmsgpack-dev nginx curl time redis-server strace) ;;
    fuzz)  pkgs+=(clang libclang-rt-14-dev) ;;
    format) pkgs+=(clang-format-14) ;;
    # clang's lock analysis (scripts/check-thread-safety.sh)
    thread-safety) pkgs+=(clang-14) ;;
    # the packages' checks (scripts/test-package.sh): lintian, and promtool on a live scrape
    package) pkgs+=(lintian prometheus) ;;
    # The 32-bit Windows build: compilers with the posix thread model (std::thread), zlib
    # built for it, GoogleTest as sources to build with the toolchain, and Wine that runs
    # 32-bit programs (wine32 comes from the i386 architecture). A kernel without 32-bit
    # support runs no wine32: there the tests run from a 64-bit build under wine64.
    windows) pkgs+=(g++-mingw-w64-i686-posix libz-mingw-w64-dev googletest wine wine32:i386
                    g++-mingw-w64-x86-64-posix wine64
                    # the updater's signature check (Ed25519, SHA-256)
                    libgcrypt-mingw-w64-dev
                    # the status window's check: a virtual display, its captures, Hangul fonts
                    xvfb x11-apps x11-utils fonts-nanum python3) ;;
    *) echo "unknown group: $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == *"install ok installed"* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
