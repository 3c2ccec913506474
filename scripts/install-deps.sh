#!/usr/bin/env bash
# Installs the Debian packages Tarvex needs to build, run and test, when any
# is missing. Run as root (or through sudo).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config            # build
  qt6-base-dev libvorbis-dev vorbis-tools     # the window, Ogg decoding, the encoder (oggenc)
  libkissfft-dev                              # FFT of the perceptual measure
  libcli11-dev nlohmann-json3-dev             # the CLI's options and its JSON output
  libqt6svg6                                  # Qt's SVG plugins: the window icon
  fonts-liberation                            # Arial-compatible font for the window
  libgtest-dev libbenchmark-dev               # tests and benchmarks
  libopenmpt-dev openmpt123                   # rendering songs (compare, --verify), independent reader in tests
  libkissfft-dev                              # octave bands of the song comparison
  xmp                                         # second player checked by scripts/players.sh
  clang libclang-rt-14-dev                    # fuzzing (libFuzzer, sanitizers)
  xvfb xauth imagemagick                      # screenshots of the real window
  jq                                          # tables of scripts/quality-table.sh
  dpkg-dev file desktop-file-utils man-db      # the Debian package: dependencies, checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
