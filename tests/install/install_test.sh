#!/usr/bin/env bash
# Tests of the installation: cmake --install into a DESTDIR (layout, modes,
# the service user and folders made by systemd-sysusers and systemd-tmpfiles
# in that throwaway root), the installed daemon serving the installed pages,
# log rotation against it, the unit, the man pages, the bash completion and
# the fail2ban jail.
#   install_test.sh BUILD_DIR SOURCE_DIR CASE
# CASE: layout | daemon | unit | man | completion | fail2ban
set -euo pipefail
build="$1"
source="$2"
case="$3"
work="$(mktemp -d)"
daemon=""
others=()  # further processes a case started
cleanup() {
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dest="$work/root"
install_tree() {
  DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
}

# mode of a path as octal, and its link target
mode() { stat -c %a "$1"; }

check_layout() {
  install_tree
  local want=(
    "usr/sbin/Orvane 755" "usr/bin/pelorin 755" "usr/bin/Orvcheck 755" "usr/bin/Orvprio 755"
    "etc/Orvane/config 644" "etc/Orvane/config.eg 644" "etc/Orvane/status.html 644"
    "etc/Orvane/about.html 644" "etc/Orvane/config.html 644" "etc/Orvane/index.html 644"
    "etc/Orvane/head 644" "etc/Orvane/header 644" "etc/Orvane/footer 644" "etc/Orvane/logo.png 644"
    "etc/Orvane/favicon.ico 644" "etc/Orvane/messages 644" "etc/Orvane/messages_de 644"
    "etc/Orvane/messages_fr 644" "etc/Orvane/export 755"
    "etc/Orvane/greeting 644" "etc/Orvane/waitForCD 644"
    "usr/share/doc/orvane/config.eg 644" "usr/share/doc/orvane/status-json.md 644"
    "usr/share/doc/orvane/README.md 644"
    "usr/share/doc/orvane/status.schema.json 644"
    "usr/share/man/man8/Orvane.8 644" "usr/share/man/man8/Orvprio.8 644"
    "usr/share/man/man1/pelorin.1 644" "usr/share/man/man1/Orvcheck.1 644"
    "usr/share/man/man5/Orvane.conf.5 644"
    "usr/lib/systemd/system/Orvane.service 644" "usr/lib/sysusers.d/orvane.conf 644"
    "usr/lib/tmpfiles.d/orvane.conf 644" "etc/logrotate.d/orvane 644"
    "etc/fail2ban/filter.d/orvane.conf 644" "etc/fail2ban/jail.d/orvane.conf 644"
    "usr/share/bash-completion/completions/pelorin 644"
  )
  for entry in "${want[@]}"; do
    set -- $entry
    [ -e "$dest/$1" ] || fail "$1 not installed"
    [ "$(mode "$dest/$1")" = "$2" ] || fail "$1 has mode $(mode "$dest/$1"), not $2"
  done
  [ "$(readlink "$dest/usr/bin/Orvcheck-dummy")" = Orvcheck ] || fail "Orvcheck-dummy is no link to Orvcheck"
  ! find "$dest" -name 'vdrive*' | grep -q . || fail "the virtual drive was installed"
  cmp -s "$dest/etc/Orvane/config.eg" "$source/data/config.eg" || fail "config.eg differs from data/config.eg"
  # The notices are texts for the clients, not the daemon's own fallbacks
  # that name their paths; the reservation text keeps its placeholders.
  for notice in greeting waitForCD; do
    ! grep -q 'This is the contents of' "$dest/etc/Orvane/$notice" || fail "$notice names its own path"
    [ "$(wc -l <"$dest/etc/Orvane/$notice")" -ge 1 ] || fail "$notice is empty"
  done
  for placeholder in '$writerNo' '$writerType' '$reservedMinutes'; do
    grep -qF "$placeholder" "$dest/etc/Orvane/waitForCD" || fail "waitForCD has no $placeholder"
  done
  # The man pages name the README where it is installed.
  grep -q '/usr/share/doc/orvane/README.md' "$source/man/Orvane.8" || fail "Orvane(8) does not name the installed README"
  # The installed configuration reads without a wrong line.
  grep -q '^user=cdwriter$' "$dest/etc/Orvane/config" || fail "config names no service user"

  # An update keeps the administrator's configuration.
  echo "logLevel=5" >> "$dest/etc/Orvane/config"
  echo "Our own greeting" >"$dest/etc/Orvane/greeting"
  install_tree
  grep -q '^logLevel=5$' "$dest/etc/Orvane/config" || fail "reinstalling overwrote etc/Orvane/config"
  grep -qx 'Our own greeting' "$dest/etc/Orvane/greeting" || fail "reinstalling overwrote etc/Orvane/greeting"

  # The service user, its group and its folders, made in the throwaway root.
  # (Owners can be set by root only.)
  if command -v systemd-sysusers >/dev/null && [ "$(id -u)" -eq 0 ]; then
    systemd-sysusers --root="$dest" >/dev/null 2>&1 || fail "systemd-sysusers"
    grep -q '^cdwriter:x:[0-9]*:[0-9]*:[^:]*:/home/Orvane:' "$dest/etc/passwd" || fail "no cdwriter user"
    grep -Eq '^cdrom:x:[0-9]+:(.*,)?cdwriter(,|$)' "$dest/etc/group" || fail "cdwriter is not in group cdrom"
    local uid gid
    uid="$(awk -F: '$1 == "cdwriter" { print $3 }' "$dest/etc/passwd")"
    gid="$(awk -F: '$1 == "cdwriter" { print $3 }' "$dest/etc/group")"
    systemd-tmpfiles --root="$dest" --create "$dest/usr/lib/tmpfiles.d/orvane.conf" >"$work/tmpfiles.log" 2>&1 ||
      { cat "$work/tmpfiles.log"; fail "systemd-tmpfiles"; }
    for entry in "var/spool/Orvane 750 $uid $gid" "var/log/Orvane 750 $uid $gid" "home/Orvane 750 $uid $gid" \
                 "etc/Orvane 770 0 $gid" "etc/Orvane/accounts 660 0 $gid"; do
      set -- $entry
      [ "$(stat -c '%a %u %g' "$dest/$1")" = "$2 $3 $4" ] ||
        fail "$1 is $(stat -c '%a %u %g' "$dest/$1"), not $2 $3 $4"
    done
  fi
}

# The installed daemon on a sandbox configuration (folders, virtual drive)
# put into the installed configuration folder of the DESTDIR, so that the
# pages it serves are the installed ones (the server serves nothing outside
# that folder, links included).
start_installed_daemon() {
  install_tree
  if [ -n "${autoload:-}" ]; then  # a virtual writer that loads no disc by itself
    mkdir -p "$work/box/vdrive"
    ORVANE_VDRIVE="$work/box/vdrive" "$build/bin/vdrive/vdrive" init --writers 1 --readers 1 --autoload "$autoload" \
      --scale 1 >/dev/null
  fi
  "$source/scripts/sandbox" "$work/box" 0 "$build" >/dev/null
  local conf="$dest/etc/Orvane"
  cp "$work/box/config/config" "$conf/config"
  install -m 600 /dev/null "$conf/accounts"
  chmod 700 "$conf"
  port=""
  # Below the ephemeral range (32768 and up on Linux), where the other
  # tests' connections and the ports they bind to 0 come from.
  for candidate in $(shuf -i 20000-32767 -n 20); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
  done
  [ -n "$port" ] || fail "no free port"
  sed -i -e "s|^portNo=.*|portNo=$port|" \
    -e "s|^OrvprioPath=.*|OrvprioPath=$dest/usr/bin/Orvprio|" \
    -e "s|^verifyPath=.*|verifyPath=$dest/usr/bin/Orvcheck|" \
    -e "s|^logLevel=.*|logLevel=1|" "$conf/config"
  OrvaneConfig="$conf/config" ORVANE_VDRIVE="$work/box/vdrive" pidFile="$work/box/Orvane.pid" \
    "$dest/usr/sbin/Orvane" --fg >"$work/daemon.out" 2>&1 &
  daemon=$!
  for ((i = 0; i < 600; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$daemon" 2>/dev/null || { cat "$work/daemon.out"; fail "the installed daemon ended"; }
    sleep 0.1
  done
  fail "the installed daemon does not listen"
}

# GET a page; prints the response.
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}

check_daemon() {
  start_installed_daemon
  # The installed check agrees that this configuration starts.
  local check
  check="$(OrvaneConfig="$dest/etc/Orvane/config" ORVANE_VDRIVE="$work/box/vdrive" "$dest/usr/sbin/Orvane" -t 2>&1)" ||
    fail "Orvane -t on the installed tree: $check"
  local status about
  status="$(get /status.html)"
  [[ $status == "HTTP/1.0 200 OK"* ]] || fail "/status.html: ${status:0:200}"
  grep -q '</html>' <<<"$status" || fail "/status.html has no page"
  about="$(get /about.html)"
  [[ $about == "HTTP/1.0 200 OK"* ]] || fail "/about.html: ${about:0:200}"

  # The installed notices reach the clients, not the daemon's own.
  local info
  info="$("$dest/usr/bin/pelorin" --server "127.0.0.1:$port" info 2>&1)" || fail "pelorin info: $info"
  grep -qF "$(head -n 1 "$source/dist/greeting")" <<<"$info" || fail "the installed greeting is not sent: $info"

  # Log rotation as installed, with the folder and owner of this sandbox, on
  # a machine without systemd: the signal goes to the process of the pid
  # files, the sandbox's after a stale one that names a process of another
  # program (which must not get it). After it the daemon writes into the new
  # file, and every access line is in one of the two files. A systemctl on
  # the PATH is never asked.
  local log="$work/box/log/log"
  grep -q '"GET /about.html HTTP/1.0" 200' "$log" || fail "no access line before the rotation"
  fake_systemctl
  sleep 600 &
  local stranger=$!
  others+=("$stranger")
  echo "$stranger" >"$work/stale.pid"
  sed -e "s|/var/log/Orvane|$work/box/log|g" \
    -e "s|create 0640 cdwriter cdwriter|create 0600 $(id -un) $(id -gn)|" \
    -e "s|/run/systemd/system|$work/no-systemd|" \
    -e "s|/run/Orvane/Orvane.pid /var/run/Orvane.pid|$work/stale.pid $work/box/Orvane.pid|" \
    "$dest/etc/logrotate.d/orvane" >"$work/logrotate.conf"
  grep -q "$work/box/Orvane.pid" "$work/logrotate.conf" || fail "the logrotate file names no pid file"
  PATH="$work/bin:$PATH" logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" || fail "logrotate"
  [ -f "$log.1" ] || fail "the log was not rotated"
  # The signal is acted on by the daemon's signal thread a moment later:
  # until it says so, a request would still be logged into the old file.
  for ((i = 0; i < 100; i++)); do
    grep -q 'sigHupHandler: reopening the log file' "$log.1" && break
    sleep 0.1
  done
  for ((i = 0; i < 100; i++)); do
    get "/status.html" >/dev/null
    grep -q '"GET /status.html HTTP/1.0" 200' "$log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '"GET /status.html HTTP/1.0" 200' "$log" || fail "the daemon does not write into the new log"
  grep -q '"GET /about.html HTTP/1.0" 200' "$log.1" || fail "the rotated log lost its lines"
  grep -q 'sigHupHandler: reopening the log file' "$log.1" || fail "no SIGHUP reached the daemon"
  local before after
  before="$(grep -c '"GET /status.html HTTP/1.0" 200' "$log.1")"
  [ "$before" -eq 1 ] || fail "$before status page lines before the rotation, not 1"
  kill -0 "$daemon" || fail "the daemon ended"
  kill -0 "$stranger" || fail "the process of the stale pid file got the signal"
  [ ! -e "$work/systemctl.log" ] || fail "systemctl was asked without systemd: $(cat "$work/systemctl.log")"

  # With systemd, the script of the rotation reloads the unit when it is
  # active, and otherwise signals the pid file's process.
  local script
  script="$(sed -n '/^\tpostrotate$/,/^\tendscript$/p' "$dest/etc/logrotate.d/orvane" | sed '1d;$d' |
    sed -e "s|/run/systemd/system|$work|" -e "s|/run/Orvane/Orvane.pid /var/run/Orvane.pid|$work/box/Orvane.pid|")"
  [ -n "$script" ] || fail "the logrotate file has no postrotate script"
  PATH="$work/bin:$PATH" ACTIVE=0 sh -c "$script" || fail "the postrotate script with an active unit"
  [ "$(cat "$work/systemctl.log")" = $'--quiet is-active Orvane.service\nreload Orvane.service' ] ||
    fail "with an active unit systemctl was asked: $(cat "$work/systemctl.log")"
  rm "$work/systemctl.log"
  PATH="$work/bin:$PATH" ACTIVE=3 sh -c "$script" || fail "the postrotate script with an inactive unit"
  [ "$(cat "$work/systemctl.log")" = '--quiet is-active Orvane.service' ] ||
    fail "with an inactive unit systemctl was asked: $(cat "$work/systemctl.log")"
  for ((i = 0; i < 300; i++)); do
    [ "$(cat "$log" "$log.1" | grep -c 'sigHupHandler: reopening the log file')" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(cat "$log" "$log.1" | grep -c 'sigHupHandler: reopening the log file')" -ge 2 ] ||
    fail "with an inactive unit no SIGHUP reached the daemon"
}

# A systemctl in $work/bin that logs its arguments to $work/systemctl.log;
# `is-active` answers with the status $ACTIVE.
fake_systemctl() {
  mkdir -p "$work/bin"
  cat >"$work/bin/systemctl" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
case "\$*" in *is-active*) exit "\${ACTIVE:-0}" ;; esac
exit 0
SCRIPT
  chmod 755 "$work/bin/systemctl"
}

check_unit() {
  install_tree
  command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (scripts/setup installs systemd)"
  # The unit as installed, with the daemon it names taken from the DESTDIR.
  mkdir -p "$work/unit"
  sed "s|/usr/sbin/Orvane|$dest/usr/sbin/Orvane|g" "$dest/usr/lib/systemd/system/Orvane.service" \
    >"$work/unit/Orvane.service"
  local out
  out="$(systemd-analyze verify --man=no "$work/unit/Orvane.service" 2>&1)" || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
  grep -q '^ExecStartPre=/usr/sbin/Orvane --check$' "$dest/usr/lib/systemd/system/Orvane.service" ||
    fail "the unit does not check the configuration first"
  ! grep -q '^NoNewPrivileges=yes' "$dest/usr/lib/systemd/system/Orvane.service" ||
    fail "NoNewPrivileges breaks the set-user-ID tools"
  # The unit starts the daemon as the service user, the one the installed
  # configuration names and sysusers.d makes: the port needs no root.
  local unit="$dest/usr/lib/systemd/system/Orvane.service" user group
  user="$(sed -n 's/^user=//p' "$dest/etc/Orvane/config")"
  group="$(sed -n 's/^group=//p' "$dest/etc/Orvane/config")"
  [ -n "$user" ] && [ "$user" != root ] || fail "the installed configuration names the service user '$user'"
  [ "$(grep -c '^User=' "$unit")" = 1 ] && grep -qx "User=$user" "$unit" ||
    fail "the unit does not start the daemon as $user: $(grep '^User=' "$unit" || echo 'no User=')"
  [ "$(grep -c '^Group=' "$unit")" = 1 ] && grep -qx "Group=$group" "$unit" ||
    fail "the unit does not start the daemon in group $group: $(grep '^Group=' "$unit" || echo 'no Group=')"
  grep -qE "^u $user " "$dest/usr/lib/sysusers.d/orvane.conf" || fail "sysusers.d makes no user $user"
  # The case that needs root is named, with the drop-in that gives it.
  grep -q '^# .*setuidTools=on with a cdrdao that is not' "$unit" || fail "the unit does not say when root is needed"
  grep -q '^#   User=$' "$unit" && grep -q '^#   Group=$' "$unit" || fail "the unit shows no drop-in for a root start"
}

check_man() {
  local out
  for page in "$source"/man/*.[158]; do
    out="$(mandoc -T lint "$page" 2>&1)" || fail "mandoc -T lint $page: $out"
    [ -z "$out" ] || fail "mandoc -T lint: $out"
    out="$(MANPAGER=cat MANWIDTH=80 man -l "$page" 2>&1 </dev/null)" || fail "man -l $page: $out"
    grep -q '^NAME' <<<"$out" || fail "man -l $page shows no NAME section: ${out:0:200}"
  done
}

# The installed jail, switched on, in a copy of the system's fail2ban
# configuration: fail2ban reads it and its filter without a complaint.
# (tests/system checks the filter against the daemon's log.)
check_fail2ban() {
  install_tree
  command -v fail2ban-client >/dev/null || fail "fail2ban-client is missing (scripts/setup installs fail2ban)"
  [ -d /etc/fail2ban/filter.d ] || fail "/etc/fail2ban is missing (scripts/setup installs fail2ban)"
  cp -r /etc/fail2ban "$work/fail2ban"
  rm -f "$work/fail2ban/jail.d/"*
  cp "$dest/etc/fail2ban/filter.d/orvane.conf" "$work/fail2ban/filter.d/orvane.conf"
  : >"$work/orvane.log"
  sed -e 's/^enabled *= *false$/enabled = true/' -e "s|^logpath *=.*|logpath = $work/orvane.log|" \
    "$dest/etc/fail2ban/jail.d/orvane.conf" >"$work/fail2ban/jail.d/orvane.conf"
  local out
  out="$(fail2ban-client -c "$work/fail2ban" -t 2>&1)" || fail "fail2ban-client -t: $out"
  out="$(fail2ban-client -c "$work/fail2ban" -d 2>&1)" || fail "fail2ban-client -d: $out"
  grep -q "\['add', 'orvane'," <<<"$out" || fail "fail2ban does not start the jail orvane: ${out:0:400}"
  grep -q "'addlogpath', '$work/orvane.log'" <<<"$out" || fail "the jail orvane reads no log"
}

check_completion() {
  [ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is missing"
  # shellcheck disable=SC1091
  source /usr/share/bash-completion/bash_completion
  source "$source/dist/pelorin.bash-completion"
  # Completes the end of LINE as bash does: the words are split at blanks,
  # and each ':' is a word of its own (COMP_WORDBREAKS). Prints the
  # completions, sorted, on one line.
  complete_line() {
    local line="$1" w
    COMP_WORDS=()
    for w in $line; do
      while [[ $w == *:* ]]; do
        [ -z "${w%%:*}" ] || COMP_WORDS+=("${w%%:*}")
        COMP_WORDS+=(":")
        w="${w#*:}"
      done
      [ -z "$w" ] || COMP_WORDS+=("$w")
    done
    [[ $line != *" " ]] || COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$line"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _pelorin pelorin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
  }
  # Each case: the line, then after '|' what completes its end.
  check_cases() {
    local c line want got
    for c in "$@"; do
      line="${c%%|*}" want="${c#*|}"
      got="$(complete_line "$line")"
      [ "$got" = "$want" ] || fail "completing '$line': '$got', not '$want'"
    done
  }
  check_cases \
    "pelorin bu|burn" \
    "pelorin --server host:1 b|blank burn" \
    "pelorin burn --ver|--verbose --verify" \
    "pelorin burn --im|--image" \
    "pelorin blank f|fast" \
    "pelorin account |new password" \
    "pelorin copy --bl|--blank-first" \
    "pelorin --us|--user" \
    "pelorin --vers|--version" \
    "pelorin cancel --|--help" \
    "pelorin sessions |"

  # Job IDs are the first words of the job lines of `pelorin queue`, asked
  # of the servers of the command line without --user (so never for a
  # password); a heading, "no jobs" or an error gives none.
  mkdir -p "$work/fake"
  cat >"$work/fake/pelorin" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/fake.log"
printf 'server 127.0.0.1:1\n127.0.0.1:1:7   alice  burnSession  reserved  writer1   0%%\n'
printf 'server 127.0.0.1:2\nno jobs\n'
echo "pelorin: no status from the server 127.0.0.1:3" >&2
SCRIPT
  chmod 755 "$work/fake/pelorin"
  PATH="$work/fake:$PATH" check_cases \
    "pelorin --server a:1,b:2 --user bob --password-file pw cancel |127.0.0.1:1:7" \
    "pelorin cancel 127.0.0.1:1:|7" \
    "pelorin cancel 127.0.0.1:1:7 |"
  [ "$(sed -n 1p "$work/fake.log")" = "--server a:1,b:2 queue" ] ||
    fail "the job IDs were asked for with: $(sed -n 1p "$work/fake.log")"

  # And of a real server: two jobs, one holding the writer while it waits
  # for a disc, one waiting for the writer.
  autoload=none start_installed_daemon
  mkdir -p "$work/tree" "$work/run"
  chmod 700 "$work/run"
  echo data >"$work/tree/data.txt"
  local n
  for n in 1 2; do
    XDG_RUNTIME_DIR="$work/run" "$dest/usr/bin/pelorin" --server "127.0.0.1:$port" burn "$work/tree" \
      >"$work/burn$n.out" 2>&1 &
    others+=($!)
    for ((i = 0; i < 300; i++)); do
      grep -q "^job $n$" "$work/burn$n.out" && break
      sleep 0.1
    done
    grep -q "^job $n$" "$work/burn$n.out" || fail "burn $n got no job: $(cat "$work/burn$n.out")"
  done
  PATH="$dest/usr/bin:$PATH" check_cases \
    "pelorin --server 127.0.0.1:$port cancel |1 2" \
    "pelorin --server 127.0.0.1:$port cancel 2|2"
  PELORIN_SERVER="127.0.0.1:$port" PATH="$dest/usr/bin:$PATH" check_cases "pelorin cancel |1 2"
}

case "$case" in
  layout) check_layout ;;
  daemon) check_daemon ;;
  unit) check_unit ;;
  man) check_man ;;
  completion) check_completion ;;
  fail2ban) check_fail2ban ;;
  *) fail "unknown case $case" ;;
esac
echo "PASS: $case"
