USER backup
PASS change-me
TYPE I
CWD incoming
PASV
+backup.tgz
# Up as backup.tgz.part and renamed once whole and checked: nobody on the server sees half a
# file under its name, and a cut upload leaves yesterday's backup.tgz as it was.
STOR backup.tgz.part
# SIZE works on nearly every server; where FEAT lists XSHA256 (proftpd's mod_digest), write
# "XSHA256 backup.tgz.part" instead: velkftp compares either with the local file (status 33).
SIZE backup.tgz.part
RNFR backup.tgz.part
RNTO backup.tgz
QUIT
