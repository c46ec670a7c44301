#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the program need.
# Runs "apt-get update" once and only when something is missing; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libglx-dev
  libgmime-3.0-dev libsqlite3-dev zlib1g-dev
  libespeak-ng-dev flite1-dev libspeechd-dev libmp3lame-dev libpulse-dev
  libcanberra-dev libcanberra-pulse sound-theme-freedesktop   # audible beeps
  wamerican wbritish   # the word lists the spell checker's list is made from at build time
  libgtest-dev libgmock-dev
  python3   # tests check that other tools read our mbox files
  mblaze    # bench/mesg_list_load.cpp times its header listing side by side
  libxcb1-dev   # the start checks that the display can be reached before Qt would abort
  xvfb at-spi2-core python3-pyatspi dbus-x11   # tests/a11y walks the program over the accessibility bus
  orca openbox x11-utils   # tests/a11y hears the program through the screen reader (Orca), beside a window manager
  unzip   # the crash report's zip files are checked by an independent reader
  pulseaudio   # the speakers' test plays through a private sound server with a null sink
  espeak-ng    # the speech-files bench compares with the command-line synthesiser
  lame   # bench/speech_files.cpp times its MP3 files beside espeak-ng piped into lame
  speech-dispatcher   # the screen-reader binding's tests run a private server (its generic module)
  libdw-dev elfutils   # vyxdbg reads symbols and DWARF lines of the program it marks up; its lines are checked against eu-addr2line
  libunwind-dev   # the stack walker unwinds copied stacks by their frame tables
  libc6-dbg   # the C library's separate debug file: the crash report names its frames with file and line (tested)

  clang   # the crash reporter's library is checked to compile with clang, as its fuzz targets need
  libzydis-dev   # the crash reporter decodes x86 code around a crash and before return addresses
  libpci-dev pci.ids   # the crash report's hardware list names PCI devices by their ids
  libssl-dev openssl   # an https upload goes over TLS (libssl); its tests make a throw-away certificate (openssl)
  util-linux   # the crash reporter's end-to-end test mounts a full tmpfs and a read-only folder in a namespace of its own (unshare)
  python3-aiosmtpd python3-dnslib   # the crash reporter's SMTP client and MX lookup are tested against local peers
  msmtp   # the silent mail-client way pipes the report through a sendmail stand-in into a local peer
  poppler-utils   # the printed crash report's PDF is counted by pdfinfo
  desktop-file-utils   # the installed desktop entry is checked by desktop-file-validate
  xdg-utils   # the crash reporter hands mail to the desktop's mail client and opens pages through xdg-email/xdg-open
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
