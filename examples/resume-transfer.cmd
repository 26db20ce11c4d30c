USER backup
PASS change-me
CWD incoming
