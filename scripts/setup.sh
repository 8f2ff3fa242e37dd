#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
# Safe to run again; works as root on a fresh machine (uses sudo otherwise).
set -euo pipefail

packages=(
  cmake ninja-build g++ git pkg-config
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev
  libboost-dev libcpp-httplib-dev libre2-dev libspdlog-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev lld clang-format
  ca-certificates tmux time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
