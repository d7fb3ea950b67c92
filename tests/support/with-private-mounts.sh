#!/bin/sh
# Runs a program in a mount namespace of its own, so that it may mount small
# file systems (a disk it can fill) that nothing else sees and that go away
# with it. As root plainly; otherwise in a user namespace, where the kernel
# allows one. Where neither can be had the program runs as it is, without
# ZX_PRIVATE_MOUNTS, and its tests that need a mount skip.
for mapping in "" --map-root-user; do
    if unshare $mapping --mount --propagation private true 2>/dev/null; then
        export ZX_PRIVATE_MOUNTS=1
        exec unshare $mapping --mount --propagation private "$@"
    fi
done
exec "$@"
