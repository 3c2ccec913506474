#!/usr/bin/env bash
# Installs the Debian packages Tarvex needs, when any is missing. Run as root
# (or through sudo).
#   scripts/install-deps.sh --run    what building and running the two programs needs
#   scripts/install-deps.sh --test   that, and what the tests, benchmarks, fuzzer,
#                                    package checks and measuring scripts need (default)
set -euo pipefail

# Building and running the window and tarvex-cli.
run_packages=(
  g++ cmake ninja-build pkg-config            # build
  qt6-base-dev libvorbis-dev vorbis-tools     # the window, Ogg decoding, the encoder (oggenc)
  qt6-multimedia-dev                          # listening in the window
  libcli11-dev nlohmann-json3-dev             # the CLI's options and its JSON output
  libopenmpt-dev                              # rendering songs (compare, --verify, the window's player)
  libkissfft-dev                              # spectra: the perceptual measure, the song's octave bands
  libsoxr-dev                                 # resampling what is graded at another rate than 48 kHz
  libqt6svg6                                  # Qt's SVG plugins: the window icon
  fonts-liberation                            # Arial-compatible font for the window
)

# Everything else: tests, benchmarks, fuzzing, the package and its checks.
test_packages=(
  libgtest-dev libbenchmark-dev               # tests and benchmarks
  openmpt123                                  # independent player used by the tests
  xmp                                         # second player checked by scripts/players.sh
  libmodplug-dev libdumb1-dev                 # players that decode no Ogg: renderers for scripts/players.sh
  libopenmpt-modplug1                         # libopenmpt behind libmodplug's interface, for the same renderer
  clang libclang-rt-14-dev                    # fuzzing (libFuzzer, sanitizers)
  clang-tidy                                  # scripts/function-size.sh: no product function over 80 lines
  ccache                                      # a second test run compiles only what changed
  xvfb xauth imagemagick libxcb1-dev          # the real window under Xvfb: screenshots, a drop and a close
  jq                                          # tables of scripts/quality-table.sh
  python3-jsonschema                          # tarvex-cli's JSON output against docs/tarvex-cli.schema.json
  sox                                         # the test signals of scripts/peaq-agreement.sh
  pulseaudio pulseaudio-utils                 # scripts/playback-gaps.sh: a null sink and parecord
  dpkg-dev file desktop-file-utils man-db      # the Debian package: flags, dependencies, checks
  lintian                                     # the Debian package's conventions
)

packages=("${run_packages[@]}")
case "${1:---test}" in
  --run) ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--run | --test]" >&2; exit 2 ;;
esac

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
