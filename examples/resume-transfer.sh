#!/usr/bin/env bash
# Goes on with an upload or a download that an earlier run left cut short, with velkftp, for
# cron or a retry loop. velkftp never picks an offset itself: this script asks the server for
# the file's size in a first run (SIZE), compares it with the local file's (stat -c %s), and
# then runs the transfer with REST at that offset, or whole when there is nothing to go on from.
# Every run appends its console transcript and velkftp's diagnostics to a log as they come, and
# ends with a status that cron (or a wrapper) can act on:
#   0 the file is whole on the other side, 75 worth retrying later (the next try goes on from
#   where this one stopped), 1 needs a person.
#
# Usage: resume-transfer.sh HOST PORT put|get FILE
# FILE is the file's name in SPOOL (12 characters at most) and on the server, in the directory
# the command file leaves the session in.
# Resuming is only right while the file being sent stays as it was when the cut transfer
# started: give each night's file a name of its own (bk1224.tgz, say), so that a partial copy
# of an older file is never taken for the start of a new one. Sizes say nothing of contents.
# Settings (environment): SPOOL   local directory of FILE      (default /var/spool/nightly)
#                         CMDFILE command file with USER/PASS  (default: resume-transfer.cmd here)
#                         LOG     log file                     (default /var/log/resume-transfer.log)
#                         VELKFTP the client                   (default: velkftp on PATH)
#                         TIMEOUT seconds each wait may take   (default 60)
#                         PASSIVE PASV, or EPSV for IPv6 or NAT (default PASV)
set -u

usage='usage: resume-transfer.sh HOST PORT put|get FILE'
host=${1:?$usage}
port=${2:?$usage}
way=${3:?$usage}
file=${4:?$usage}
case $way in
  put | get) ;;
  *) echo "$usage" >&2; exit 1 ;;
esac
spool=${SPOOL:-/var/spool/nightly}
cmdfile=${CMDFILE:-$(cd "$(dirname "$0")" && pwd)/resume-transfer.cmd}
log=${LOG:-/var/log/resume-transfer.log}
velkftp=${VELKFTP:-velkftp}
timeout=${TIMEOUT:-60}
passive=${PASSIVE:-PASV}

say() {
  printf '%s resume-transfer: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
}

# Prints the value of field NAME ($2) of the end line of the run report $1: a string's text
# (its escapes as written) or a number; nothing when the report has no end line (it could not
# be written, or the run was killed) or the field is null.
end_field() {
  tail -n 1 "$1" | sed -n 's/^{"event":"end",.*,"'"$2"'":\("\(\([^"\\]\|\\.\)*\)"\|\([0-9][0-9]*\)\).*/\2\4/p'
}

# Prints the code of the last reply line in a transcript (velkftp's standard output).
last_reply_code() {
  tr -d '\r' <"$1" | sed -n 's/^Reading control line\.\.\.>\([0-9][0-9][0-9]\) .*/\1/p' | tail -n 1
}

# The command file holds the password: refuse to use it if others may read it.
mode=$(stat -c %a "$cmdfile" 2>/dev/null) || { say "cannot stat $cmdfile"; exit 1; }
case $mode in
  600 | 400) ;;
  *) say "$cmdfile has mode $mode; it holds a password, run: chmod 600 $cmdfile"; exit 1 ;;
esac

cd "$spool" || { say "no spool directory $spool"; exit 1; }

report=
transcript=$(mktemp) || { say "cannot create a temporary file"; exit 1; }
trap 'rm -f "$transcript" ${report:+"$report"}' EXIT
report=$(mktemp) || { say "cannot create a temporary file"; exit 1; }

# One velkftp run: the command file logs in, the arguments do the rest; $status is velkftp's.
# The transcript (standard output) goes to the log line by line as it comes, CRs removed, so
# that a run stopped part way (by timeout, say) leaves in the log what it did up to there; it
# also goes to $transcript, which holds this run's alone, for the script to read. velkftp's
# diagnostics (standard error, "velkftp: ..." lines) go to the log only. The filters ignore the
# signals that stop a run, so that what velkftp writes as it stops is logged too. Its run report
# goes to $report, for judge.
run() {
  # shellcheck disable=SC2094 # both write the log, by appending; neither reads it
  VELKFTP_REPORT=$report "$velkftp" "$host" "$port" "$timeout" "!$cmdfile" "$@" 2>>"$log" |
    (trap '' TERM INT HUP; sed -u 's/\r//g' | tee -a "$log" >"$transcript")
  status=${PIPESTATUS[0]}
}

# The size in the last 213 reply of the transcript, empty if there is none.
size_reply() {
  sed -n 's/^Reading control line\.\.\.>213 \([0-9][0-9]*\)< Read\.$/\1/p' "$transcript" | tail -n 1
}

# Decides the run's exit status from velkftp's; returns when velkftp ended with 0. The class of
# the run report's end line (success, retry or person) decides first: velkftp judges it from
# the exit status and the server's last reply (a 4xx or a 5xx, a full disk after a failed
# transfer). Without one the exit status alone decides.
judge() {
  local class last
  class=$(end_field "$report" class)
  last=$(end_field "$report" text)
  last=${last:+, last reply $last}
  case $class in
    success) return ;;
    retry)
      # what arrived stays, and the next try goes on from there
      say "exit status $status ($(end_field "$report" name))$last; retry later"
      exit 75
      ;;
    person)
      say "exit status $status ($(end_field "$report" name))$last; see the lines above and the velkftp manual page"
      exit 1
      ;;
  esac
  case $status in
    0) return ;;
    2 | 4 | 11 | 14 | 18 | 19 | 20 | 31)
      # The network or the server went away: what arrived stays, and the next try goes on
      # from there.
      say "exit status $status: connection problem, retry later"
      exit 75
      ;;
    33)
      # The server's checksum or size of the file differs from the local file's: it changed
      # on the way or on one side. The next try sends it again; a person if it repeats.
      say "exit status 33: the server's copy differs from the local file, retry later"
      exit 75
      ;;
    5)
      # The server refused a command. A 4xx refuses for now (421 too many users, 450 file
      # busy); a 5xx until someone acts (530 wrong password, 550 no such directory or no
      # permission, 502 no REST or SIZE).
      code=$(last_reply_code "$transcript")
      case $code in
        4??)
          say "exit status 5: the server answered $code, see its reply above; retry later"
          exit 75
          ;;
        *)
          say "exit status 5: the server answered ${code:-no reply code}, see its reply above"
          exit 1
          ;;
      esac
      ;;
    13)
      say "exit status 13: cannot write $spool/$file, see the line above (Cannot resume into ...)"
      exit 1
      ;;
    15)
      say "exit status 15: cannot write $spool/$file (disk full?)"
      exit 1
      ;;
    16 | 17)
      say "exit status $status: cannot read $spool/$file, see the line above"
      exit 1
      ;;
    23)
      say "exit status 23: cannot read the command file $cmdfile"
      exit 1
      ;;
    *)
      say "exit status $status: see the velkftp manual page"
      exit 1
      ;;
  esac
}

# First run: how much of the file the server holds. TYPE I first, since sizes and offsets count
# bytes as they are stored (and some servers refuse SIZE in ASCII mode).
run "TYPE I" "SIZE $file" QUIT
if [ "$status" -eq 0 ]; then
  there=$(size_reply)
  [ -n "$there" ] || { say "the server's SIZE reply holds no size"; exit 1; }
elif [ "$status" -eq 5 ] &&
  [ "$(grep '^Sending >' "$transcript" | tail -n 1)" = "Sending >SIZE $file<...Sent." ] &&
  [ "$(last_reply_code "$transcript")" = 550 ]; then
  there= # 550 to SIZE: the server has no such file
else
  judge
fi
here=$(stat -c %s -- "$file" 2>/dev/null) || here=

# The offset is where the receiving side's copy ends, when that copy can be the start of the
# sender's file; otherwise the transfer starts over.
offset=0
if [ "$way" = put ]; then
  [ -n "$here" ] || { say "nothing to upload: $spool/$file is missing"; exit 1; }
  if [ -z "$there" ]; then
    say "uploading $file to $host:$port, $here bytes"
  elif [ "$there" -eq "$here" ]; then
    say "$file is already whole on $host:$port ($here bytes)"
    exit 0
  elif [ "$there" -lt "$here" ]; then
    offset=$there
    say "uploading $file to $host:$port from byte $offset of $here"
  else
    say "the server's $file holds $there bytes, more than the $here here: uploading it whole"
  fi
else
  [ -n "$there" ] || { say "nothing to download: $host:$port has no $file"; exit 1; }
  if [ -z "$here" ]; then
    say "downloading $file from $host:$port, $there bytes"
  elif [ "$here" -eq "$there" ]; then
    say "$spool/$file is already whole ($there bytes)"
    exit 0
  elif [ "$here" -lt "$there" ]; then
    offset=$here
    say "downloading $file from $host:$port from byte $offset of $there"
  else
    say "$spool/$file holds $here bytes, more than the server's $there: downloading it whole"
  fi
fi

# Second run: the transfer. REST comes right before STOR or RETR, as RFC 959 asks, and applies
# to that one transfer; without it the upload replaces the server's file and the download the
# local one. ("+FILE" and "-FILE" send nothing to the server.)
rest=()
[ "$offset" -eq 0 ] || rest=("REST $offset")
if [ "$way" = put ]; then
  run "TYPE I" "$passive" "+$file" "${rest[@]}" "STOR $file" "SIZE $file" QUIT
else
  run "TYPE I" "$passive" "-$file" "${rest[@]}" "RETR $file" QUIT
fi
judge

# Check the result: the receiving side must now hold as many bytes as the sender.
if [ "$way" = put ]; then
  got=$(size_reply)
  want=$here
else
  got=$(stat -c %s -- "$file" 2>/dev/null)
  want=$there
fi
if [ "$got" != "$want" ]; then
  say "after the transfer $file holds ${got:-no} bytes on the receiving side, not $want"
  exit 1
fi
say "done: $file is whole ($want bytes)"
exit 0
