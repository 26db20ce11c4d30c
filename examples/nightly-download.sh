#!/usr/bin/env bash
# Nightly download of every file in a server's directory with velkftp, for cron. One run lists
# the directory (NLST), jobgen.py turns the listing into a command file, and a second run
# fetches each file and has the server's checksum of it judged. Every local file is replaced
# only by a whole new one (VELKFTP_ATOMIC=1): a cut night leaves yesterday's copies as they
# were. Every run appends its console transcript and velkftp's diagnostics to a log, and ends
# with a status that cron (or a wrapper) can act on:
#   0 downloaded, 75 worth retrying later, 1 needs a person.
#
# Usage: nightly-download.sh HOST [PORT]
# Settings (environment): DEST    directory the files go to      (default /var/spool/nightly-in)
#                         CMDFILE login: USER, PASS and CWD      (default: nightly-download.cmd here)
#                         LOG     log file                       (default /var/log/nightly-download.log)
#                         VERIFY  xsha256, size or none          (default size; FEAT tells)
#                         VELKFTP the client                     (default: velkftp on PATH)
#                         JOBGEN  the generator                  (default: jobgen.py here)
#                         TIMEOUT seconds each wait may take     (default 60)
set -u

host=${1:?usage: nightly-download.sh HOST [PORT]}
port=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
dest=${DEST:-/var/spool/nightly-in}
cmdfile=${CMDFILE:-$here/nightly-download.cmd}
log=${LOG:-/var/log/nightly-download.log}
verify=${VERIFY:-size}
velkftp=${VELKFTP:-velkftp}
jobgen=${JOBGEN:-$here/jobgen.py}
timeout=${TIMEOUT:-60}
# whole files or none; the listing's path and long names need more than 12 characters
export VELKFTP_ATOMIC=1 VELKFTP_LONG_NAMES=1

say() {
  printf '%s nightly-download: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
}

# Prints the value of field NAME ($2) of the end line of the run report $1 (see
# nightly-upload.sh); nothing when there is none.
end_field() {
  tail -n 1 "$1" | sed -n 's/^{"event":"end",.*,"'"$2"'":\("\(\([^"\\]\|\\.\)*\)"\|\([0-9][0-9]*\)\).*/\2\4/p'
}

# Prints the code of the last reply line in a transcript (velkftp's standard output).
last_reply_code() {
  tr -d '\r' <"$1" | sed -n 's/^Reading control line\.\.\.>\([0-9][0-9][0-9]\) .*/\1/p' | tail -n 1
}

mode=$(stat -c %a "$cmdfile" 2>/dev/null) || { say "cannot stat $cmdfile"; exit 1; }
case $mode in
  600 | 400) ;;
  *) say "$cmdfile has mode $mode; it holds a password, run: chmod 600 $cmdfile"; exit 1 ;;
esac
cd "$dest" || { say "no directory $dest"; exit 1; }
work=$(mktemp -d) || { say "cannot create a temporary directory"; exit 1; }
trap 'rm -rf "$work"' EXIT
report=$work/report.jsonl
transcript=$work/transcript

# Runs velkftp with the arguments, its transcript to the log and $transcript, its report to
# $report; sets status.
run() {
  # shellcheck disable=SC2094 # both write the log, by appending; neither reads it
  VELKFTP_REPORT=$report "$velkftp" "$host" "$port" "$timeout" "!$cmdfile" "$@" 2>>"$log" |
    (trap '' TERM INT HUP; sed -u 's/\r//g' | tee -a "$log" >"$transcript")
  status=${PIPESTATUS[0]}
}

# Returns when the run of $1 (what it did) succeeded; else ends the script with 75 or 1, from
# the class of the report's end line, or from the exit status when there is none.
decide() {
  local class last
  class=$(end_field "$report" class)
  last=$(end_field "$report" text)
  last=${last:+, last reply $last}
  case $class in
    success) return ;;
    retry) say "$1: exit status $status ($(end_field "$report" name))$last; retry later"; exit 75 ;;
    person) say "$1: exit status $status ($(end_field "$report" name))$last; see the lines above"; exit 1 ;;
  esac
  case $status in
    0) return ;;
    2 | 4 | 11 | 14 | 18 | 19 | 20 | 31 | 33)
      # the network went away, a file came short, or its checksum differs: the next try
      # fetches again, and no local file was replaced by a part
      say "$1: exit status $status; retry later"
      exit 75
      ;;
    5)
      case $(last_reply_code "$transcript") in
        4??) say "$1: exit status 5 after a 4xx; retry later"; exit 75 ;;
        *) say "$1: exit status 5: the server refused, see its reply above"; exit 1 ;;
      esac
      ;;
    *)
      say "$1: exit status $status: see the velkftp manual page"
      exit 1
      ;;
  esac
}

say "listing $host:$port"
run "TYPE I" PASV "-$work/list.txt" NLST QUIT
decide "the listing"
if ! python3 "$jobgen" download "$work/list.txt" "$work/fetch.cmd" --verify "$verify" 2>>"$log"; then
  say "the listing holds names that cannot be fetched as they are (see above); nothing fetched"
  exit 1
fi
say "fetching $(grep -c '^RETR ' "$work/fetch.cmd") files into $dest"
run "!$work/fetch.cmd" QUIT
decide "the download"
say "done"
exit 0
