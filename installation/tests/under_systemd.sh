#!/bin/sh
# Run at boot in a container whose PID 1 is systemd (package_test.cpp boots
# it): installs the package as an administrator does, starts the suite
# through vantrel.target, kills vtregd, vtmond and vtemagentd (the daemons
# only systemd restarts) with SIGKILL one at a time, waits for each to come
# back under a new process, and stops the target. Each fact is one line of
# /vt/result, "done" the last; the container then powers off.
# $1: the seconds each step may take.
limit=$1
exec >/vt/log 2>&1
set -x
report() { echo "$*" >>/vt/result; }
ms() { echo $(($(date +%s%N) / 1000000)); }

rm -f /var/lib/man-db/auto-update # no man index run for the pages
apt-get install -y --no-install-recommends /vt/vantrel.deb
report "install $?"
# An edition, so that the management agent's and client's units start.
touch /opt/Vantrel/var/mail.inf
printf '#!/bin/false\n' >/opt/Vantrel/bin/vtmaild
chmod 755 /opt/Vantrel/bin/vtmaild
timeout "$limit" systemctl start vantrel.target
report "start $?"
for unit in vantrel.target vtregd vtlogd vtmond vtscand vtuprad vtemagentd vtemclientd; do
  report "state $unit $(systemctl is-active "$unit")"
done
for daemon in vtregd vtmond vtemagentd; do
  old=$(cat /run/Vantrel/$daemon.pid)
  start=$(ms)
  kill -9 "$old"
  back=none
  while [ $(($(ms) - start)) -lt $((limit * 1000)) ]; do
    pid=$(cat /run/Vantrel/$daemon.pid 2>/dev/null)
    if [ -n "$pid" ] && [ "$pid" != "$old" ] && kill -0 "$pid" 2>/dev/null &&
      [ "$(systemctl is-active $daemon)" = active ]; then
      back=$(($(ms) - start))
      break
    fi
    sleep 0.1
  done
  report "killed $daemon $back $(systemctl show -P NRestarts $daemon)"
done
timeout "$limit" systemctl stop vantrel.target
report "stop $?"
# The target's stop ends before those of its daemons (it is ordered after
# them, so that its start ends after theirs).
daemons='vt(regd|logd|mond|scand|uprad|emagentd|emclientd)'
start=$(ms)
while pgrep -x "$daemons" >/dev/null && [ $(($(ms) - start)) -lt $((limit * 1000)) ]; do
  sleep 0.1
done
report "left $(pgrep -c -x "$daemons")"
journalctl --no-pager -u 'vt*' >/vt/journal
report done
systemctl poweroff
