# The benchmark's vsftpd servers, sourced by run.sh and many.sh after their work directory is
# made: W, ROOT (the anonymous root), PY, LIB, PROTOS, TLS_CIPHER and die are theirs. Sets CTRL
# and CTRL_TLS (control ports), PMIN and PMAX (passive ports), and starts the servers PROTOS
# asks for.
# Two servers on one root, each with half of one block of passive ports: plain FTP and FTPS.
read -r CTRL PMIN PMAX < <("$PY" "$LIB" ports 128) || die "no free ports"
read -r CTRL_TLS _ _ < <("$PY" "$LIB" ports 1) || die "no free ports"
[ "$CTRL_TLS" != "$CTRL" ] || die "no second control port"
server_conf() { # file control-port first-pasv-port last-pasv-port
    cat >"$1" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$2
background=NO
seccomp_sandbox=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$ROOT
anon_upload_enable=YES
anon_umask=022
local_enable=NO
write_enable=YES
pasv_enable=YES
pasv_min_port=$3
pasv_max_port=$4
port_enable=NO
dirmessage_enable=NO
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=$W/vsftpd.log
idle_session_timeout=600
data_connection_timeout=300
max_clients=0
max_per_ip=0
secure_chroot_dir=$W/secure
EOF
    chmod 600 "$1"
}
start_server() { # conf-file control-port [environment...]
    local conf=$1 port=$2
    shift 2
    # Every session process vsftpd forks inherits the CPU.
    env "$@" taskset -c "$SERVER_CPU" /usr/sbin/vsftpd "$conf" >"$conf.out" 2>&1 &
    SERVER_PIDS+=($!)
    "$PY" "$LIB" wait "$port" 10 || { cat "$conf.out" >&2; die "vsftpd ($conf) did not start"; }
}
case " $PROTOS " in *" ftp "*)
    server_conf "$W/vsftpd.conf" "$CTRL" "$PMIN" "$((PMIN + 63))"
    start_server "$W/vsftpd.conf" "$CTRL"
    ;;
esac
case " $PROTOS " in *" ftps "*)
    # A certificate for the address itself, as the clients check the IP they were given.
    openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -keyout "$W/key.pem" -out "$W/cert.pem" 2>"$W/openssl.err" ||
        { cat "$W/openssl.err" >&2; die "openssl req failed"; }
    chmod 644 "$W/cert.pem"
    server_conf "$W/vsftpd-tls.conf" "$CTRL_TLS" "$((PMIN + 64))" "$PMAX"
    # require_ssl_reuse: a data connection must resume the control connection's session.
    cat >>"$W/vsftpd-tls.conf" <<EOF
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
rsa_cert_file=$W/cert.pem
rsa_private_key_file=$W/key.pem
EOF
    # vsftpd 3.0.3 sets no TLS 1.3 suites and no protocol ceiling of its own: OpenSSL's
    # configuration holds its server to the one protocol and cipher, so neither client can pick
    # another.
    if [ "$TLS_VERSION" = TLSv1.3 ]; then
        suites="Ciphersuites = $TLS_CIPHER"
    else
        suites="CipherString = $TLS_CIPHER"
        echo "ssl_ciphers=$TLS_CIPHER" >>"$W/vsftpd-tls.conf"
    fi
    cat >"$W/openssl-server.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = $TLS_VERSION
MaxProtocol = $TLS_VERSION
$suites
EOF
    start_server "$W/vsftpd-tls.conf" "$CTRL_TLS" OPENSSL_CONF="$W/openssl-server.cnf"
    ;;
esac
