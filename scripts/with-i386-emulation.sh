#!/usr/bin/env bash
# Runs a command with every 32-bit x86 program it starts run by qemu's
# user-mode emulator, for machines whose kernel refuses 32-bit programs.
#
# The command runs in a private user and mount namespace with its own
# binfmt_misc, where an i386 entry sends 32-bit x86 executables to
# QEMU_FOLDER/usr/bin/qemu-i386 (binfmt_misc is asked before the kernel's own
# loader, so this also holds where the kernel could start them itself). The
# rest of the machine sees no entry and no mount, and both go with the
# namespace once its last process ends. Every user and group id is mapped to
# itself, so the command keeps root's rights on the machine's files and can
# run programs as other users (apt fetches as _apt).
#
# The command sees GPUTRACE_I386_EMULATOR, the emulator's path.
#
# Usage: scripts/with-i386-emulation.sh QEMU_FOLDER COMMAND [ARGUMENT...]
# QEMU_FOLDER is the folder that fetch-backports-qemu.sh unpacked qemu into.
# Exit status: the command's.
set -euo pipefail

if [ "${1:-}" = --inside-namespace ]; then
  # Second stage, inside the namespace once the ids are mapped, so that this
  # process holds the namespace's capabilities.
  qemu=$2 entry=$3
  shift 3
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf '%s' "$entry" >/proc/sys/fs/binfmt_misc/register
  export GPUTRACE_I386_EMULATOR=$qemu
  exec "$@"
fi

folder=$1
shift
qemu=$(realpath "$folder/usr/bin/qemu-i386")
# The package's own entry gives the ELF header pattern of 32-bit x86
# executables and shared objects; the name, emulator and flags are ours.
# F: the emulator is opened at registration, so it is found whatever the
# command mounts. P: a program gets its own argv[0], as from the kernel.
IFS=: read -r _ _ type offset magic mask _ _ <"$folder/usr/share/qemu/binfmt.d/qemu-i386.conf"
entry=":gputrace-i386:$type:$offset:$magic:$mask:$qemu:PF"

# The new namespace's ids are mapped from outside, by root here: inside it, a
# process may map only its own id. Until then the first stage waits.
# A command started with & by a script reads /dev/null; this one keeps the
# script's standard input (a terminal, for a program run by hand), where it
# has one.
{ exec 3<&0; } 2>/dev/null || exec 3</dev/null
unshare --user --mount --propagation private -- \
  sh -c 'until [ -n "$(cat /proc/self/gid_map)" ]; do sleep 0.01; done; exec "$0" "$@"' \
  "$0" --inside-namespace "$qemu" "$entry" "$@" <&3 3<&- &
exec 3<&-
child=$!
own_namespace=$(readlink /proc/self/ns/user)
while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null)" = "$own_namespace" ]; do
  sleep 0.01
done
if kill -0 "$child" 2>/dev/null; then
  if ! { echo '0 0 4294967295' >"/proc/$child/uid_map" &&
    echo '0 0 4294967295' >"/proc/$child/gid_map"; } 2>/dev/null; then
    # Else the first stage would wait for them forever.
    kill "$child"
    echo "with-i386-emulation: mapping every id into a new namespace needs root's rights" >&2
  fi
fi
wait "$child"
