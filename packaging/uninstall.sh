#!/bin/sh
# Removes the agent from this host: stops and disables its service, removes its package, and
# removes what the agent made at run time under its install root (store, logs, work files,
# configuration, payload key). Nothing outside the install root and the package's own files is
# touched.
#
#   uninstall.sh             on the host itself (what the agentUninstall role runs)
#   OSKA_ROOT=DIR uninstall.sh
#                            on a system image mounted at DIR: no service is stopped, the
#                            package database below DIR is used
set -u

root="${OSKA_ROOT:-}"
home="$root/opt/oska-agent"
status=0

if [ -z "$root" ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now oska-agent.service >/dev/null 2>&1 || true
fi

if command -v rpm >/dev/null 2>&1; then
  if rpm ${root:+--root "$root"} -q oska-agent >/dev/null 2>&1; then
    rpm ${root:+--root "$root"} -e oska-agent || status=1
  fi
fi

# What rpm leaves: run-time files and edited configuration kept as .rpmsave.
if [ -d "$home" ] && [ ! -L "$home" ]; then
  rm -rf -- "$home" || status=1
fi

if [ -z "$root" ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || true
fi
exit "$status"
