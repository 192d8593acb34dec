#!/bin/sh
# Runs the fleet pages' browser test in a network namespace of its own, so that the server can
# listen off loopback where nothing outside the test reaches it: with a user namespace where one
# may be made, else (root in a chroot) a plain one. Where neither is allowed (a container), the
# test runs on loopback and skips what needs the namespace, saying why.
test=$(dirname "$0")/fleet_pages_test.py
for namespace in "unshare --map-root-user --net" "unshare --net"; do
    if reason=$($namespace true 2>&1); then
        exec $namespace /usr/bin/python3 "$test"
    fi
done
VEK_NO_NETNS="${reason:-unshare refused}" exec /usr/bin/python3 "$test"
