# Shared by scripts/test and scripts/demo: the Debian packages the manager,
# its tests and its demo tree need, installed when missing.

# DEMO_PACKAGES are what the program and the demo need; the tests and the
# package check need the rest too.
DEMO_PACKAGES=(build-essential cmake pkg-config libwxgtk3.2-dev libcurl4-openssl-dev wx-common
  wx3.2-i18n gettext xvfb xauth ruby ruby-webrick mariadb-server mariadb-client locales
  imagemagick xdotool libsystemd-dev)
PACKAGES=("${DEMO_PACKAGES[@]}" libgtest-dev libgmock-dev
  dpkg-dev fakeroot file lintian desktop-file-utils man-db
  dbus-daemon systemd python3-dbusmock)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# The interface languages need their system locales.
ensure_locales() {
  for locale in en_GB ru_RU uk_UA; do
    locale -a 2>/dev/null | grep -qi "^${locale}\.utf-\?8$" ||
      as_root localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
  done
}
