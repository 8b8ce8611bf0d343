#!/bin/sh
# Run at boot in a container whose PID 1 is systemd (package_test.cpp boots
# it): installs the package as an administrator does, runs the console by
# its bare name, starts the suite through vantrel.target, kills vtregd,
# vtmond and vtemagentd (the daemons only systemd restarts) with SIGKILL one
# at a time and waits for each to come back under a new process; follows
# the status that the units of vtscand and vtuprad give while their daemons
# are killed, restarted by the watchdog and started by hand; kills each
# daemon once more and sees it come back as exactly one new process; lets a
# member of the product group try to have vtlogd load her own plug-in,
# through the registry and through a folder of hers that root names; stops
# the target; starts it again on a settings file changed meanwhile, kills
# the registry and the watchdog again to see the others keep their
# processes, restarts the target and stops it through the registry's unit;
# starts the registry on a settings file that others may write and on one
# another user owns, and the target on a broken one; upgrades the running
# suite to /vt/vantrel-next.deb (whose default settings change a value and
# bring a key) with standard input closed; and removes a key, then the
# package, and installs /vt/vantrel-later.deb (whose default brings one
# more key). Each fact is one line of /vt/result, "done" the last; the
# container then powers off.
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
# A machine's image may forbid maintainer scripts to start or restart
# services (policy-rc.d); the container's upgrade restarts the suite as on
# a server.
rm -f /usr/sbin/policy-rc.d
apt-get install -y --no-install-recommends /vt/vantrel.deb
report "install $?"
settings=/opt/Vantrel/etc/vtsettings.xml
# The registry's state, made by the package from its default, not a
# configuration file of dpkg's.
report "settings made $(stat -c '%U:%G:%a' $settings) conffiles $(dpkg-query -W -f='${Conffiles}' vantrel | wc -w)"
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
report "path vtsafe $(command -v vtsafe) vtconsole $(command -v vtconsole) vtscan $(command -v vtscan)"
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

# The lines of a daemon the watchdog replaces, and its watcher's, carry the
# daemon's name in the journal.
report "tags vtscand $(journalctl -q -u vtscand -t vtscand | wc -l) vtunitwatch $(journalctl -q -u vtscand -t vtunitwatch | wc -l)"

# One fault, one new process: each daemon killed with SIGKILL comes back
# once, whoever brings it back (systemd, the watchdog for a lost watch
# connection, the watchdog for a request that found the daemon gone), and
# is not started again for the same fault. The PID file is read every
# tenth of a second from the kill until the daemon has run anew for a
# sixth of the step's time: every start of the watchdog's lasts a second
# at least before its next step, so none goes unseen. Those that come back
# only when a client needs them are asked in the background: vtscand for a
# scan, vtlogd for the line vtscand logs about a file that is not there.
# $1: the daemon, then the command that asks for it (or none).
once_anew() {
  local daemon=$1 old seen="" pid t0 back="" asked=0
  shift
  old=$(pid_of "$daemon")
  kill -9 "$old"
  t0=$(ms)
  while [ $(($(ms) - t0)) -lt $((limit * 1000)) ]; do
    pid=$(pid_of "$daemon")
    if [ -n "$pid" ] && [ "$pid" != "$old" ] && kill -0 "$pid" 2>/dev/null; then
      case " $seen " in *" $pid "*) ;; *) seen="$seen $pid" ;; esac
      [ -n "$back" ] || back=$(ms)
    fi
    if [ -z "$back" ] && [ $# -gt 0 ] && [ $(($(ms) - asked)) -ge 1000 ]; then
      "$@" >/dev/null 2>&1 &
      asked=$(ms)
    fi
    [ -z "$back" ] || [ $(($(ms) - back)) -lt $((limit * 1000 / 6)) ] || break
    sleep 0.1
  done
  wait
  pid=$(pid_of "$daemon")
  local same=no
  [ -n "$pid" ] && [ "${seen##* }" = "$pid" ] && kill -0 "$pid" 2>/dev/null && same=yes
  report "anew $daemon $(echo $seen | wc -w) $same"
}
for daemon in vtregd vtmond vtemagentd vtuprad vtemclientd; do
  once_anew $daemon
done
once_anew vtscand vtscan /etc/hostname
once_anew vtlogd vtscan /vt/no-such-file

# A member of the product group plants her own logger plug-in, whose
# constructor writes the user it runs as to /vt/eve-ran, and names her
# folder as the plug-ins' folder: the registry refuses her the key, and
# when root names her folder, vtlogd refuses to load from it, logs why and
# keeps the plug-ins it has. Her object never runs.
basepath=/VTUX/LoggerDaemon/Plugins/BasePath
useradd -m eve
usermod -a -G vantrel eve
runuser -u eve -- mkdir /home/eve/plug
printf '#include <stdio.h>\n#include <unistd.h>\n__attribute__((constructor)) static void ran(void)\n{\n  FILE *f = fopen("/vt/eve-ran", "a");\n  if (f) { fprintf(f, "%%u\\n", (unsigned)getuid()); fclose(f); }\n}\n' >/home/eve/plug/plainlog.c
runuser -u eve -- cc -shared -fPIC -o /home/eve/plug/plainlog.so /home/eve/plug/plainlog.c
report "eve planted $?"
kept_base=$(vtsafe registry getkey $basepath)
logger_pid=$(pid_of vtlogd)
runuser -u eve -- vtsafe registry setkey $basepath /home/eve/plug >/vt/eve-setkey 2>&1
report "eve setkey $? $(grep -c 'could not verify the specified user credentials' /vt/eve-setkey)"
runuser -u eve -- vtsafe refresh vtlogd >/vt/eve-refresh 2>&1
report "eve refresh $?"
report "eve key $([ "$(vtsafe registry getkey $basepath)" = "$kept_base" ] && echo kept || echo changed)"
vtsafe registry setkey $basepath /home/eve/plug && vtsafe refresh vtlogd
report "eve root-set $?"
# The refusal, in the text log through the plug-ins vtlogd kept, or in the
# journal: it names the key and what is wrong with her folder.
refusal_logged() {
  grep -hF "$basepath" /opt/Vantrel/var/log/vantrel.log 2>/dev/null | grep -q 'belongs to a user who may not own it' ||
    journalctl -q -u vtlogd | grep -F "$basepath" | grep -q 'belongs to a user who may not own it'
}
until_limit refusal_logged
report "eve logged $?"
grep -hF "$basepath" /opt/Vantrel/var/log/vantrel.log >/vt/eve-log 2>&1
journalctl -q --no-pager -u vtlogd >>/vt/eve-log 2>&1
report "eve vtlogd $(systemctl is-active vtlogd) $([ "$(pid_of vtlogd)" = "$logger_pid" ] && kill -0 "$logger_pid" && echo same || echo other)"
report "eve ran $(tr '\n' , </vt/eve-ran 2>/dev/null || echo never)"
vtsafe registry setkey $basepath "$kept_base" && vtsafe refresh vtlogd
report "eve restored $?"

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

# The suite's daemons; their PIDs in that order; how many of them run under
# a process not in the list $1; how many of the target and their units are
# active.
suite="vtregd vtlogd vtmond vtscand vtuprad vtemagentd vtemclientd"
suite_pids() {
  local d
  for d in $suite; do printf '%s ' "$(pid_of $d)"; done
}
renewed() {
  local d pid count=0
  for d in $suite; do
    pid=$(pid_of $d)
    case " $1 " in *" $pid "*) ;; *) kill -0 "$pid" 2>/dev/null && count=$((count + 1)) ;; esac
  done
  echo $count
}
active_units() {
  local u count=0
  for u in vantrel.target $suite; do [ "$(systemctl is-active $u)" != active ] || count=$((count + 1)); done
  echo $count
}
# With the suite stopped, a value changed in the settings file is in force
# after the next start of the target, which starts every daemon.
sed -i '/name="IOTimeout"/{n;s#<keydata>[0-9]*</keydata>#<keydata>33</keydata>#}' $settings
timeout "$limit" systemctl start vantrel.target
report "cycle-start $? $(renewed "") $(active_units) $(vtsafe registry getkey /VTUX/UpraDaemon/IOTimeout)"
# The registry or the watchdog killed comes back alone: a new start, which
# restarts none of the other daemons.
for daemon in vtregd vtmond; do
  kept=$(suite_pids)
  old=$(pid_of $daemon)
  kill -9 "$old"
  until_limit runs_anew $daemon "$old"
  back=$?
  until_limit systemctl is-active --quiet $daemon
  report "alone-$daemon $back $(renewed "$kept") $(systemctl is-active $daemon)"
done
# A restart of the target gives every daemon a new process and returns
# once they run.
kept=$(suite_pids)
timeout "$limit" systemctl restart vantrel.target
report "target-restart $? $(renewed "$kept") $(active_units)"
# A stop of the registry's unit stops the suite too, the registry last, and
# returns once every daemon has ended.
timeout "$limit" systemctl stop vtregd
report "cycle-stop $? $(left) $(active_units)"

# The file's bytes, owner, mode and inode.
file_facts() { echo "$(sha256sum <$settings) $(stat -c '%u:%g:%a:%i' $settings)"; }
cp -p $settings /vt/settings.kept
# Writes `systemctl status vtregd` to the file $1 and says whether it shows
# a line that matches $2: polled, since under load the journal may take a
# moment to take in the lines of a start that just failed.
status_shows() {
  systemctl status --no-pager -n 10 vtregd >"$1"
  grep -q "$2" "$1"
}
# A settings file that someone besides root could have written: the
# registry's start fails, `systemctl status vtregd` names the file, what is
# wrong and the commands that mend it, and the file is left exactly as it
# is. $1: the case; the file is spoiled.
refused() {
  local before
  before=$(file_facts)
  timeout "$limit" systemctl start vtregd
  local started=$?
  until_limit status_shows "/vt/status-$1" "  $settings: it .* (chown root:root"
  local same=changed
  [ "$(file_facts)" != "$before" ] || same=same
  report "refused $1 $started $(systemctl is-active vtregd) $same $(grep -c "  $settings: it .* (chown root:root" "/vt/status-$1")"
  systemctl reset-failed vtregd
}
chmod 0666 $settings
refused writable
chmod 0600 $settings
chown nobody $settings
refused foreign
chown root:root $settings

# A settings file the registry cannot read: the suite cannot start, the
# target says so, and the registry's status shows where the file is broken
# (no restart of the registry hides it behind the start limit).
sed -i '0,/<\//s//<\/!/' $settings
timeout "$limit" systemctl start vantrel.target
report "broken start $?"
report "broken target $(systemctl is-active vantrel.target)"
report "broken vtregd $(systemctl is-active vtregd)"
until_limit status_shows /vt/status-broken "$settings: Error parsing XML at line"
report "broken status $(grep -c "$settings: Error parsing XML at line" /vt/status-broken) $(grep -c 'repeated too quickly' /vt/status-broken)"
report "broken restarts $(systemctl show -P NRestarts vtregd)"

# An upgrade of the running suite, with no terminal to ask: the value the
# administrator set stays, the key the new default brings is added and
# told, the changed default is not applied over the administrator's value.
# The failed start of the target ended before the jobs of the daemons it
# pulled in; those still failing would fail the next start too.
suite_jobs_done() { ! systemctl list-jobs --no-legend | grep -q 'vantrel\.target\|vt[a-z]*d\.service'; }
until_limit suite_jobs_done
cp -p /vt/settings.kept $settings
systemctl reset-failed
timeout "$limit" systemctl start vantrel.target
report "again $?"
vtsafe registry setkey /VTUX/UpraDaemon/IOTimeout 20
old=$(pid_of vtregd)
timeout $((limit * 5)) apt-get install -y --no-install-recommends /vt/vantrel-next.deb </dev/null >/vt/upgrade 2>&1
report "upgrade $? $(dpkg-query -W -f='${Version}' vantrel)"
cat /vt/upgrade
report "upgraded told $(grep -c 'added to the running registry: /VTUX/UpraDaemon/AddedByUpgrade = "added"' /vt/upgrade) asked $(grep -ci 'conffile\|configuration file' /vt/upgrade)"
until_limit runs_anew vtregd "$old"
report "upgraded restarted $?"
until_limit systemctl is-active --quiet vtregd
report "upgraded values $(vtsafe registry getkey /VTUX/UpraDaemon/IOTimeout) $(vtsafe registry getkey /VTUX/UpraDaemon/AddedByUpgrade)"
report "upgraded target $(systemctl is-active vantrel.target)"
timeout "$limit" systemctl stop vantrel.target vtregd
report "upgraded file $(grep -c 'AddedByUpgrade' $settings)"

# The administrator removes the quarantine "deferred" (with the registry
# alone running: the watchdog makes that quarantine when it is missing),
# removes the package and installs a later version: the key stays removed,
# and the key that version's default brings is added and told.
gone=/VTUX/Quarantine/Directories/deferred
timeout "$limit" systemctl start vtregd
vtsafe registry delkey $gone
report "removal-delkey $?"
timeout "$limit" systemctl stop vtregd
apt-get remove -y vantrel </dev/null >/vt/removal 2>&1
report "removal-removed $? $(dpkg-query -W -f='${db:Status-Status}' vantrel)"
timeout $((limit * 5)) apt-get install -y --no-install-recommends /vt/vantrel-later.deb </dev/null >/vt/reinstall 2>&1
report "removal-installed $? $(dpkg-query -W -f='${Version}' vantrel)"
cat /vt/reinstall
report "removal-told $(grep -c 'added to .*: /VTUX/UpraDaemon/AddedAfterRemoval = "later"' /vt/reinstall) $(grep -c "$gone" /vt/reinstall)"
timeout "$limit" systemctl start vtregd
report "removal-values $(vtsafe registry getkey $gone >/dev/null 2>&1 && echo back || echo gone) $(vtsafe registry getkey /VTUX/UpraDaemon/AddedAfterRemoval)"
timeout "$limit" systemctl stop vtregd
journalctl --no-pager -u 'vt*' -u vantrel.target >/vt/journal
report done
systemctl poweroff
