#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need; quick and
# silent when everything is already there. Extra packages can be asked for as
# arguments (the cross and fuzz legs of tools/test.sh do).
set -euo pipefail

# "gstreamer" stands for what the RTSP camera sample, the test camera and
# their tests need (the host leg asks for it; the core never uses it).
gstreamer=(
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-tools gstreamer1.0-plugins-base-apps  # gst-launch-1.0 and gst-discoverer-1.0 check the clips
  gstreamer1.0-x  # timeoverlay: the test camera writes its running time on the picture
)
extra=()
for a in "$@"; do
  if [ "$a" = gstreamer ]; then extra+=("${gstreamer[@]}"); else extra+=("$a"); fi
done

packages=(
  cmake g++ make pkg-config ccache
  libboost-dev libboost-system-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev   # benchmark peer for the XML layer
  libssl-dev openssl  # test-only: interop checks of the crypto layer
  locales
  "${extra[@]}"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The privilege tests start the core under a parent of this user: a system
# account without login, in its own group and in "video".
if ! getent passwd hvtest >/dev/null; then
  echo "deps: creating the test user hvtest"
  $SUDO useradd --system --user-group --groups video --no-create-home --shell /usr/sbin/nologin hvtest
fi

# Digit grouping in log lines and tests needs the en_US.UTF-8 locale.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  echo "deps: generating en_US.UTF-8 locale"
  if [ -f /etc/locale.gen ]; then
    $SUDO sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  else
    $SUDO localedef -i en_US -f UTF-8 en_US.UTF-8
  fi
fi
