# Shared by scripts/test and scripts/demo: the Debian packages the manager,
# its tests and its demo tree need, installed when missing.

# DEMO_PACKAGES are what the program and the demo need; the tests and the
# package check need the rest too.
DEMO_PACKAGES=(build-essential cmake pkg-config libwxgtk3.2-dev libcurl4-openssl-dev wx-common
  wx3.2-i18n gettext xvfb xauth ruby ruby-webrick mariadb-server mariadb-client locales
  imagemagick xdotool libsystemd-dev zlib1g-dev nlohmann-json3-dev)
PACKAGES=("${DEMO_PACKAGES[@]}" libgtest-dev libgmock-dev
  dpkg-dev fakeroot file lintian desktop-file-utils man-db
  dbus-daemon dbus-x11 systemd python3-dbusmock libx11-dev)
# A real Rails stack for scripts/test-real-stack; with its recommendations
# ruby-rails pulls in a node.js that does not install. The tests' web server
# is apache2-bin alone: the apache2 package would start the system's own.
PACKAGES_NO_RECOMMENDS=(ruby-rails puma ruby-mysql2 bundler apache2-bin)

# A fresh machine's automatic updates can hold the package manager for
# minutes: every apt-get here waits for the lock instead of failing.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# _install_missing [APT-OPTION...] -- PACKAGE...: installs those not installed.
_install_missing() {
  local options=() missing=() package
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      "${options[@]}" \
      "${missing[@]}"
  fi
}

install_packages() {
  _install_missing -- "${PACKAGES[@]}"
  _install_missing --no-install-recommends -- "${PACKAGES_NO_RECOMMENDS[@]}"
}

# The interface languages need their system locales.
ensure_locales() {
  for locale in en_GB ru_RU uk_UA; do
    locale -a 2>/dev/null | grep -qi "^${locale}\.utf-\?8$" ||
      as_root localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
  done
}
