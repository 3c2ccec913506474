#!/usr/bin/env bash
# Builds the Debian package in build-pkg/ (a packaged build: work files go to
# the user's cache folder, Debian's hardening flags, warnings are errors) and
# checks it: its files, its fields, the desktop entry, the manual page,
# lintian, and that the unpacked CLI runs. With --install (as
# root) it also installs the package with dpkg -i and runs the installed CLI.
# Prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
for arg in "$@"; do
  case "$arg" in
    --install) install=1 ;;
    *) echo "usage: scripts/package.sh [--install]" >&2; exit 2 ;;
  esac
done

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

scripts/install-deps.sh --test

# Debian's flags for packages: fortified functions, stack protector, read-only
# relocations bound at start (relro, bindnow), position-independent programs.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# A build folder of its own: nothing from build/ (tests, other options) mixes in.
# Only the window, the CLI, the manual page and the changelog are built (and
# the generator of the module the check below compresses); cpack then
# installs without building everything else first.
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DTARVEX_PACKAGED=ON -DTARVEX_WERROR=ON -DTARVEX_GUI=ON -DBUILD_TESTING=OFF -DTARVEX_BENCH=OFF -DTARVEX_FUZZ=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build-pkg -j"$(nproc)" --target tarvex tarvex-cli tarvex-cli-man tarvex-man tarvex-changelog tarvex-make-modules
rm -f build-pkg/tarvex_*.deb
(cd build-pkg && cpack -G DEB >cpack.log 2>&1) || { cat build-pkg/cpack.log >&2; fail "cpack failed"; }
debs=(build-pkg/tarvex_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one build-pkg/tarvex_*.deb, found: ${debs[*]}"
deb="${debs[0]}"

# Exactly these files, nothing else (no tests, benchmarks or generators).
expected="./usr/bin/tarvex
./usr/bin/tarvex-cli
./usr/share/applications/tarvex.desktop
./usr/share/doc/tarvex/changelog.gz
./usr/share/doc/tarvex/copyright
./usr/share/doc/tarvex/tarvex-cli.schema.json
./usr/share/icons/hicolor/scalable/apps/tarvex.svg
./usr/share/man/man1/tarvex-cli.1.gz
./usr/share/man/man1/tarvex.1.gz
./usr/share/mime/packages/tarvex-modules.xml"
actual="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
missing="$(comm -23 <(echo "$expected") <(echo "$actual"))"
unexpected="$(comm -13 <(echo "$expected") <(echo "$actual"))"
[ -z "$missing" ] || fail "missing from $deb:"$'\n'"$missing"
[ -z "$unexpected" ] || fail "unexpected in $deb:"$'\n'"$unexpected"

# The fields: the SVG plugins and the libraries found by dpkg-shlibdeps
# (libvorbisenc encodes in the process); the external encoder is only
# recommended.
[ "$(dpkg-deb -f "$deb" Package)" = tarvex ] || fail "the package is not named tarvex"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libqt6svg6 libqt6widgets6 libqt6gui6 libqt6core6 libvorbisfile3 libvorbisenc2; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
[[ ", $depends," != *", vorbis-tools"[\ ,]* ]] || fail "Depends names vorbis-tools: $depends"
recommends="$(dpkg-deb -f "$deb" Recommends)"
[[ ", $recommends," == *", vorbis-tools"[\ ,]* ]] || fail "Recommends lacks vorbis-tools: $recommends"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
# No maintainer scripts: the desktop, MIME and icon caches are refreshed by the
# triggers of the packages that own them (no gtk-update-icon-cache needed).
for script in preinst postinst prerm postrm; do
  [ ! -e "$tmp/control/$script" ] || fail "the package has a $script script"
done

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$tmp/root/usr/share/applications/tarvex.desktop" || fail "the desktop file does not validate"
fi
grep -qx 'Icon=tarvex' "$tmp/root/usr/share/applications/tarvex.desktop" || fail "the desktop file does not name Icon=tarvex"

for program in tarvex tarvex-cli; do
  if readelf -d "$tmp/root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH'; then fail "$program keeps a run path"; fi
done

# The changelog's latest entry is this version.
version="$(dpkg-deb -f "$deb" Version)"
latest="$(zcat "$tmp/root/usr/share/doc/tarvex/changelog.gz" | head -1)"
[[ "$latest" == "tarvex ($version) "* ]] || fail "packaging/changelog starts with '$latest', not version $version"

# Hardened and stripped: read-only relocations bound at start, fortified
# functions, no compiler notes.
# (readelf's output is taken whole first: grep -q would stop reading early.)
for program in tarvex tarvex-cli; do
  file="$tmp/root/usr/bin/$program"
  segments="$(readelf -lW "$file")"
  dynamic="$(readelf -dW "$file")"
  symbols="$(readelf -sW --dyn-syms "$file")"
  sections="$(readelf -SW "$file")"
  grep -q GNU_RELRO <<<"$segments" || fail "$program lacks relro"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$program lacks bindnow"
  grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$program calls no fortified function"
  if grep -q '\.comment' <<<"$sections"; then fail "$program keeps a .comment section"; fi
done

# lintian: no error and no warning.
if command -v lintian >/dev/null; then
  lintian --display-info "$deb" >"$tmp/lintian.log" 2>&1 || true
  cat "$tmp/lintian.log"
  if grep -E '^[EW]: ' "$tmp/lintian.log" | grep -q .; then
    fail "lintian reports errors or warnings"
  fi
else
  fail "lintian is missing; run scripts/install-deps.sh --test"
fi

# The unpacked CLI runs. --version where it is known, --help always.
"$tmp/root/usr/bin/tarvex-cli" --help >/dev/null || fail "tarvex-cli --help failed"
if version="$("$tmp/root/usr/bin/tarvex-cli" --version 2>/dev/null)"; then
  echo "tarvex-cli --version: $version"
fi

# The unpacked CLI compresses a generated module (so that this is checked with
# or without the corpus) in the process, with no work folder; with oggenc a
# packaged build keeps its work files under the user's cache folder, never
# beside the program.
module="$tmp/example.xm"
build-pkg/tarvex-make-modules example "$module"
# A home folder that exists (one that does not is never created).
mkdir -p "$tmp/home" "$tmp/home2"
HOME="$tmp/home" XDG_CACHE_HOME="" "$tmp/root/usr/bin/tarvex-cli" compress -j 1 "$module" -o "$tmp/out.oxm" >/dev/null ||
  fail "the unpacked tarvex-cli could not compress $module"
[ ! -e "$tmp/home/.cache/tarvex" ] || fail "the in-process encoder made a work folder"
HOME="$tmp/home" XDG_CACHE_HOME="" "$tmp/root/usr/bin/tarvex-cli" compress --encoder oggenc -j 1 "$module" \
  -o "$tmp/out-oggenc.oxm" >/dev/null || fail "the unpacked tarvex-cli could not compress $module with oggenc"
cmp -s "$tmp/out.oxm" "$tmp/out-oggenc.oxm" || fail "the two encoders wrote different files for $module"
[ -d "$tmp/home/.cache/tarvex" ] || fail "the work folder is not ~/.cache/tarvex"
[ "$(ls -A "$tmp/root/usr/bin" | tr '\n' ' ')" = "tarvex tarvex-cli " ] || fail "tarvex-cli wrote beside itself"

# The manual pages render without a warning.
for page in tarvex-cli tarvex; do
  MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man1/$page.1.gz" >/dev/null 2>"$tmp/man.err" ||
    fail "man cannot render $page.1"
  [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "$page.1 renders with warnings"; }
done

# The unpacked window answers --help and --version without a display, and
# says where there is none.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
"${nodisplay[@]}" "$tmp/root/usr/bin/tarvex" --help | grep -q 'Usage: .*tarvex' || fail "tarvex --help failed"
[ "$("${nodisplay[@]}" "$tmp/root/usr/bin/tarvex" --version)" = "tarvex $(dpkg-deb -f "$deb" Version)" ] ||
  fail "tarvex --version does not give the package's version"
if "${nodisplay[@]}" "$tmp/root/usr/bin/tarvex" 2>"$tmp/nodisplay.err"; then fail "tarvex without a display exited 0"; fi
grep -q 'tarvex-cli' "$tmp/nodisplay.err" || fail "tarvex without a display does not point to tarvex-cli"

if ((install)); then
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed (missing dependencies? scripts/install-deps.sh installs them)"
  before="$(ls -A /usr/bin)"
  /usr/bin/tarvex-cli --help >/dev/null || fail "the installed tarvex-cli --help failed"
  HOME="$tmp/home2" XDG_CACHE_HOME="" /usr/bin/tarvex-cli compress --encoder oggenc -j 1 "$module" -o "$tmp/out2.oxm" \
    >/dev/null || fail "the installed tarvex-cli could not compress $module"
  [ -d "$tmp/home2/.cache/tarvex" ] || fail "the installed tarvex-cli does not work in ~/.cache/tarvex"
  [ "$(ls -A /usr/bin)" = "$before" ] || fail "running tarvex-cli changed /usr/bin"
  [ -f /usr/share/icons/hicolor/scalable/apps/tarvex.svg ] || fail "the icon is not installed"
  echo "installed: $(dpkg-query -W -f='${Package} ${Version}' tarvex)"
fi

echo "$deb"
