#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [group...]   groups: build (default), bench, fuzz, format
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    build) pkgs+=(build-essential cmake pkg-config zlib1g-dev libgtest-dev libgmock-dev
                  libglib2.0-dev libasio-dev libsodium-dev libsimpleini-dev libx11-dev
                  libgtk-3-dev libsqlite3-dev xvfb xauth fonts-nanum
                  libsystemd-dev curl) ;;
    bench) pkgs+=(libbenchmark-dev libmsgpack-dev nginx curl time redis-server) ;;
    fuzz)  pkgs+=(clang libclang-rt-14-dev) ;;
    format) pkgs+=(clang-format-14) ;;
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
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
