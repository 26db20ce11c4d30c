USER backup
PASS change-me
TYPE I
CWD incoming
PASV
+backup.tgz
STOR backup.tgz
SIZE backup.tgz
QUIT
