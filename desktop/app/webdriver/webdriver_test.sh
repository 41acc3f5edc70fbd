#!/usr/bin/env bash
# The real launcher and its page, driven through WebKit's WebDriver in a virtual display with a
# private session bus and a temporary HOME (see webdriver_test.mjs for what it checks).
#   webdriver_test.sh PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver
set -euo pipefail
if [[ ${TOVRIN_WEBDRIVER_INSIDE:-} != 1 ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    env TOVRIN_WEBDRIVER_INSIDE=1 "$0" "$@"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work
unset XDG_DATA_HOME
exec node "$(dirname "$0")/webdriver_test.mjs" "$@"
