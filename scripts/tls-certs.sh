#!/bin/sh
# Makes the certificates of a TLS set-up with openssl: a CA, a server certificate with IP
# and DNS subject alternative names, and a client certificate, all signed by the CA.
# Keys are P-256, unencrypted, readable by their owner only.
#
#   scripts/tls-certs.sh DIR [--ip ADDR]... [--dns NAME]... [--days N]
#       DIR/ca.pem, ca.key            the CA (give ca.pem to both programs' --ca)
#       DIR/server.pem, server.key    for corvane-server --tls --cert --key
#       DIR/client.pem, client.key    for corvane --tls --cert --key
#     Without --ip and --dns the server certificate is for 127.0.0.1 and localhost.
#     The client verifies the address it connects to against the server's names.
#
# The single steps, for other set-ups (the tests use them):
#   scripts/tls-certs.sh ca DIR NAME [DAYS]             DIR/NAME.pem, DIR/NAME.key
#   scripts/tls-certs.sh server DIR NAME CA SANS [DAYS] SANS like IP:10.0.0.5,DNS:backup
#   scripts/tls-certs.sh client DIR NAME CA [DAYS] [SANS]  CA: the name of a CA made in DIR;
#       subject CN=NAME, SANS (like DNS:a.example.org,email:a@example.org) as its names
set -eu

umask 077

# The comment above, as the usage text: on standard output for --help (status 0),
# else on standard error (status 2).
usage() {
    if [ "${1:-}" = ok ]; then
        sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
    fi
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# Runs openssl quietly; its messages are shown when it fails.
ossl() {
    if ! out=$(openssl "$@" 2>&1); then
        printf 'openssl %s failed:\n%s\n' "$1" "$out" >&2
        exit 1
    fi
}

make_ca() { # dir name days
    ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$1/$2.key" -out "$1/$2.pem" -days "$3" -subj "/CN=corvane $2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
}

make_leaf() { # dir name ca days extensions
    ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$1/$2.key" -out "$1/$2.csr" -subj "/CN=$2"
    printf '%s\n' "$5" >"$1/$2.ext"
    # A random serial, so that certificates of two runs never share one.
    ossl x509 -req -in "$1/$2.csr" -CA "$1/$3.pem" -CAkey "$1/$3.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days "$4" -out "$1/$2.pem" \
        -extfile "$1/$2.ext"
    rm -f "$1/$2.csr" "$1/$2.ext"
}

LEAF="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment"

make_server() { # dir name ca sans days
    make_leaf "$1" "$2" "$3" "$5" "$LEAF
extendedKeyUsage=serverAuth
subjectAltName=$4"
}

make_client() { # dir name ca days [sans]
    if [ -n "${5:-}" ]; then
        make_leaf "$1" "$2" "$3" "$4" "$LEAF
extendedKeyUsage=clientAuth
subjectAltName=$5"
    else
        make_leaf "$1" "$2" "$3" "$4" "$LEAF
extendedKeyUsage=clientAuth"
    fi
}

[ $# -ge 1 ] || usage
case $1 in
ca)
    [ $# -ge 3 ] || usage
    make_ca "$2" "$3" "${4:-825}"
    ;;
server)
    [ $# -ge 5 ] || usage
    make_server "$2" "$3" "$4" "$5" "${6:-825}"
    ;;
client)
    [ $# -ge 4 ] || usage
    make_client "$2" "$3" "$4" "${5:-825}" "${6:-}"
    ;;
-h | --help)
    usage ok
    ;;
*)
    dir=$1
    shift
    sans=""
    days=825
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || usage
        case $1 in
        --ip) sans="$sans${sans:+,}IP:$2" ;;
        --dns) sans="$sans${sans:+,}DNS:$2" ;;
        --days) days=$2 ;;
        *) usage ;;
        esac
        shift 2
    done
    [ -n "$sans" ] || sans="IP:127.0.0.1,DNS:localhost"
    mkdir -p "$dir"
    make_ca "$dir" ca "$days"
    make_server "$dir" server ca "$sans" "$days"
    make_client "$dir" client ca "$days"
    echo "made $dir/ca.pem, $dir/server.pem (for $sans), $dir/client.pem and their keys"
    ;;
esac
