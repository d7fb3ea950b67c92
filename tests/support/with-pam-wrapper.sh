#!/bin/sh
# Runs a program with its PAM calls answered by pam_wrapper from services
# written to a temporary folder (there is no "other" among them):
#   zephraxis           pam_matrix: the current user, password
#                       $ZX_PAM_OWNER_PASSWORD (exported to the program)
#   zephraxis-nopassdb  pam_matrix without its password file
#   zephraxis-unix      the system's pam_unix (for accounts it does not know)
# The build hands over ZX_PAM_WRAPPER_LIBRARY and ZX_PAM_MATRIX_MODULE.
set -u
: "${ZX_PAM_WRAPPER_LIBRARY:?}" "${ZX_PAM_MATRIX_MODULE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/zx-pam-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir "$dir/services"
password=zx-owner-password
printf '%s:%s:zephraxis\n' "$(id -un)" "$password" > "$dir/passdb"
printf 'auth required %s passdb=%s\n' "$ZX_PAM_MATRIX_MODULE" "$dir/passdb" > "$dir/services/zephraxis"
printf 'auth required %s passdb=%s\n' "$ZX_PAM_MATRIX_MODULE" "$dir/no-passdb" > "$dir/services/zephraxis-nopassdb"
printf 'auth required pam_unix.so nodelay\n' > "$dir/services/zephraxis-unix"

# The sanitizers want their runtime first among the loaded libraries, and
# refuse pam_wrapper's deep binding. Debian's pam_wrapper 1.1.4 reads the
# switch for that under uid_wrapper's name; its manual gives its own.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
fi
if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}${UBSAN_OPTIONS:-}" ]; then
    export PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1
fi

LD_PRELOAD="$ZX_PAM_WRAPPER_LIBRARY${LD_PRELOAD:+:$LD_PRELOAD}" PAM_WRAPPER=1 \
    PAM_WRAPPER_SERVICE_DIR="$dir/services" ZX_PAM_OWNER_PASSWORD="$password" "$@"
