#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing,
# so a second run costs a dpkg query and nothing more.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libnghttp2-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libicu-dev libgtest-dev libssl-dev
  python3-dev python3-venv nodejs wrk nghttp2-client
  chromium chromium-driver
  # The dashboard's symbols (emoji in headings and buttons) in the browser
  # tests' screenshots, instead of empty boxes.
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
