#!/bin/sh
# Run at boot in a container whose PID 1 is systemd (package_test.cpp boots
# it): installs the package as an administrator does, runs the console by
# its bare name, starts the suite through vantrel.target, kills vtregd,
# vtmond and vtemagentd (the daemons only systemd restarts) with SIGKILL one
# at a time and waits for each to come back under a new process; follows
# the status that the units of vtscand and vtuprad give while their daemons
# are killed, restarted by the watchdog and started by hand; stops the
# target; and starts it again on a broken settings file. Each fact is one
# line of /vt/result, "done" the last; the container then powers off.
# $1: the seconds each step may take.
limit=$1
exec >/vt/log 2>&1
set -x
report() { echo "$*" >>/vt/result; }
ms() { echo $(($(date +%s%N) / 1000000)); }
# Polls "$@" (a command or function) until it succeeds or the limit
# passes; its last status.
until_limit() {
  local t0
  t0=$(ms)
  until "$@"; do
    [ $(($(ms) - t0)) -lt $((limit * 1000)) ] || return 1
    sleep 0.1
  done
}
pid_of() { tr -d ' ' <"/run/Vantrel/$1.pid" 2>/dev/null; }
# Whether the unit of daemon $1 says it runs as the process of its PID
# file, or that it does not run.
says_it_runs() { [ "$(systemctl show -P StatusText "$1")" = "$1 runs as PID $(pid_of "$1")" ]; }
says_it_stopped() {
  [ "$(systemctl show -P StatusText "$1")" = "$1 does not run: no process holds /var/run/Vantrel/$1.pid" ]
}
# Whether daemon $1 runs under another process than $2.
runs_anew() {
  local pid
  pid=$(pid_of "$1")
  [ -n "$pid" ] && [ "$pid" != "$2" ] && kill -0 "$pid" 2>/dev/null
}
# The unit's invocation and main process: they change when systemd starts
# or restarts the unit's main process.
invocation() { echo "$(systemctl show -P InvocationID "$1")/$(systemctl show -P MainPID "$1")"; }
# One "watch" line: the step; whether the status of daemon $2's unit came
# to say "runs" or "stopped" ($3) in time; the unit's state; whether its
# invocation is still $4.
watch_line() {
  if [ "$3" = runs ]; then until_limit says_it_runs "$2"; else until_limit says_it_stopped "$2"; fi
  local told=$? same=no
  [ "$(invocation "$2")" != "$4" ] || same=yes
  report "watch $1 $told $(systemctl is-active "$2") $same"
}

rm -f /var/lib/man-db/auto-update # no man index run for the pages
apt-get install -y --no-install-recommends /vt/vantrel.deb
report "install $?"
# An edition, as the management client counts one (its daemon), so that
# the management agent's and client's units start.
printf '#!/bin/false\n' >/opt/Vantrel/bin/vtmaild
chmod 755 /opt/Vantrel/bin/vtmaild
timeout "$limit" systemctl start vantrel.target
report "start $?"
for unit in vantrel.target vtregd vtlogd vtmond vtscand vtuprad vtemagentd vtemclientd; do
  report "state $unit $(systemctl is-active "$unit")"
done
# The administrator's commands by their bare names, as the guide writes them.
report "path vtsafe $(command -v vtsafe) vtconsole $(command -v vtconsole)"
vtsafe info >/dev/null
report "bare vtsafe $?"
for daemon in vtregd vtmond vtemagentd; do
  old=$(pid_of $daemon)
  start=$(ms)
  kill -9 "$old"
  back=none
  while [ $(($(ms) - start)) -lt $((limit * 1000)) ]; do
    pid=$(pid_of $daemon)
    if [ -n "$pid" ] && [ "$pid" != "$old" ] && kill -0 "$pid" 2>/dev/null &&
      [ "$(systemctl is-active $daemon)" = active ]; then
      back=$(($(ms) - start))
      break
    fi
    sleep 0.1
  done
  report "killed $daemon $back $(systemctl show -P NRestarts $daemon)"
done

# What the units of the daemons that the watchdog replaces say while their
# daemons are killed and started again outside systemd.
unit=$(invocation vtscand)
watch_line started vtscand runs "$unit"
kill -9 "$(pid_of vtscand)"
watch_line killed vtscand stopped "$unit"
# Started and stopped outside the unit, as the watchdog and an update do.
/opt/Vantrel/bin/vtscand -s
watch_line by-hand vtscand runs "$unit"
/opt/Vantrel/bin/vtscand -k
watch_line stopped-by-hand vtscand stopped "$unit"
/opt/Vantrel/bin/vtscand -s
# The watchdog restarts an update daemon whose watch connection closed.
unit=$(invocation vtuprad)
old=$(pid_of vtuprad)
kill -9 "$old"
until_limit runs_anew vtuprad "$old"
report "watchdog vtuprad $?"
watch_line restarted vtuprad runs "$unit"

timeout "$limit" systemctl stop vantrel.target
report "stop $?"
# The target's stop ends before those of its daemons (it is ordered after
# them, so that its start ends after theirs); the vtscand started by hand
# lives outside its unit and goes through the unit's "vtscand -k".
# Name by name: pgrep matches nothing with a pattern longer than the 15
# characters of a process name.
left() {
  local count=0 name
  for name in vtregd vtlogd vtmond vtscand vtuprad vtemagentd vtemclientd vtunitwatch; do
    count=$((count + $(pgrep -c -x "$name")))
  done
  echo "$count"
}
none_left() { [ "$(left)" = 0 ]; }
until_limit none_left
report "left $(left)"

# A settings file the registry cannot read: the suite cannot start, and
# the target says so.
sed -i '0,/<\//s//<\/!/' /opt/Vantrel/etc/vtsettings.xml
timeout "$limit" systemctl start vantrel.target
report "broken start $?"
report "broken target $(systemctl is-active vantrel.target)"
report "broken vtregd $(systemctl is-active vtregd)"
journalctl --no-pager -u 'vt*' -u vantrel.target >/vt/journal
report done
systemctl poweroff
