#!/bin/sh
# The real-window run: a private network namespace, a virtual X display and a
# session bus of its own, then the test.
set -e
here=$(dirname "$0")
exec "$here/in-netns.sh" xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- "$@"
