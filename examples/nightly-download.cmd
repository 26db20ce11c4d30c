USER backup
PASS change-me
CWD outgoing
