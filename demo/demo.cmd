USER anonymous
PASS demo@example.com
TYPE I
PASV
+sample.txt
STOR sample.txt
PASV
-listing.txt
LIST
PASV
-back.txt
RETR sample.txt
QUIT
