#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (one a line, # starts a
# comment; default: tools/apt-packages-main.txt), only those missing, so a
# machine that has them all needs neither apt-get nor root. VAV_SKIP_APT=1
# skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VAV_SKIP_APT:-0}" = 1 ] && exit 0
[ $# -gt 0 ] || set -- tools/apt-packages-main.txt
missing=()
for p in $(sed 's/#.*//' "$@" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
