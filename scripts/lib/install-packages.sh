# Shared by scripts/test and scripts/demo: the Debian packages the manager,
# its tests and its demo tree need, installed when missing.

PACKAGES=(build-essential cmake pkg-config libwxgtk3.2-dev libcurl4-openssl-dev wx-common
  wx3.2-i18n gettext libgtest-dev libgmock-dev xvfb xauth ruby ruby-webrick
  mariadb-server mariadb-client locales imagemagick xdotool
  dpkg-dev fakeroot file lintian desktop-file-utils man-db
  libsystemd-dev dbus-daemon systemd python3-dbusmock libx11-dev)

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
