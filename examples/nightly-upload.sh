#!/usr/bin/env bash
# Nightly upload of backup.tgz with velkftp, for cron. Every run appends its console transcript
# and velkftp's diagnostics to a log as they come, and ends with a status that cron (or a
# wrapper) can act on:
#   0 uploaded, 75 worth retrying later, 1 needs a person.
#
# Usage: nightly-upload.sh HOST [PORT]
# Settings (environment): SPOOL   directory holding backup.tgz   (default /var/spool/nightly)
#                         CMDFILE command file with USER/PASS  (default: nightly-upload.cmd here)
#                         LOG     log file                     (default /var/log/nightly-upload.log)
#                         VELKFTP the client                   (default: velkftp on PATH)
#                         TIMEOUT seconds each wait may take   (default 60)
set -u

host=${1:?usage: nightly-upload.sh HOST [PORT]}
port=${2:-21}
spool=${SPOOL:-/var/spool/nightly}
cmdfile=${CMDFILE:-$(cd "$(dirname "$0")" && pwd)/nightly-upload.cmd}
log=${LOG:-/var/log/nightly-upload.log}
velkftp=${VELKFTP:-velkftp}
timeout=${TIMEOUT:-60}

say() {
  printf '%s nightly-upload: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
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

# File names in the command file are relative to the spool directory (12 characters at most).
cd "$spool" || { say "no spool directory $spool"; exit 1; }
[ -f backup.tgz ] || { say "nothing to upload: $spool/backup.tgz is missing"; exit 1; }

report=
transcript=$(mktemp) || { say "cannot create a temporary file"; exit 1; }
trap 'rm -f "$transcript" ${report:+"$report"}' EXIT
report=$(mktemp) || { say "cannot create a temporary file"; exit 1; }

# The script is checked first: a slip in it fails here, with nothing sent, not at the server.
if ! "$velkftp" --check "$host" "$port" "$timeout" "!$cmdfile" 2>>"$log"; then
  say "velkftp --check found problems in $cmdfile (see the lines above); nothing was sent"
  exit 1
fi
say "uploading $spool/backup.tgz to $host:$port"
# The transcript (standard output) goes to the log line by line as it comes, CRs removed, and to
# $transcript, which holds this run's alone, for last_reply_code; velkftp's diagnostics
# (standard error, "velkftp: ..." lines) go to the log only. The filters ignore the signals that
# stop a run, so that what velkftp writes as it stops (after timeout's SIGTERM, say) is logged.
# shellcheck disable=SC2094 # both write the log, by appending; neither reads it
VELKFTP_REPORT=$report "$velkftp" "$host" "$port" "$timeout" "!$cmdfile" 2>>"$log" |
  (trap '' TERM INT HUP; sed -u 's/\r//g' | tee -a "$log" >"$transcript")
status=${PIPESTATUS[0]}

# What to do is the class of the run report's end line (success, retry or person), which velkftp
# decides from the exit status and the server's last reply: a 4xx or a 5xx, a full disk after
# a failed upload, a time-out or a fault of TLS. Without one the exit status alone decides.
class=$(end_field "$report" class)
last=$(end_field "$report" text)
last=${last:+, last reply $last}
case $class in
  success)
    say "done: backup.tgz uploaded"
    exit 0
    ;;
  retry)
    say "exit status $status ($(end_field "$report" name))$last; retry later"
    exit 75
    ;;
  person)
    say "exit status $status ($(end_field "$report" name))$last; see the lines above and the velkftp manual page"
    exit 1
    ;;
esac
case $status in
  0)
    say "done: backup.tgz uploaded"
    exit 0
    ;;
  2 | 4 | 11 | 14 | 18 | 19 | 20 | 31)
    # The network or the server went away (refused, timed out, reset): the next try may work.
    # The file on the server may be cut short; the next upload overwrites it.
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
    # The server refused a command. A 4xx refuses for now (421 too many users, 450 file busy);
    # a 5xx until someone acts (530 wrong password, 550 no such directory or no permission).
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
  6 | 7 | 8 | 12 | 22)
    say "exit status $status: the command file $cmdfile is wrong (ACCT, +/-file or PASV order, file name)"
    exit 1
    ;;
  9 | 10)
    say "exit status $status: the server's PASV reply could not be understood"
    exit 1
    ;;
  16 | 17)
    say "exit status $status: cannot read $spool/backup.tgz"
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
