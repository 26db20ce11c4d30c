AUTH TLS
USER backup
PASS change-me
PBSZ 0
PROT P
TYPE I
CWD incoming
PASV
+backup.tgz
STOR backup.tgz
SIZE backup.tgz
QUIT
