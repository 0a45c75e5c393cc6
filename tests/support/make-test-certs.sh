#!/usr/bin/env bash
# make-test-certs.sh DIR: certificates for the TLS tests, made fresh each run.
#   ca.pem                  the CA the clients trust
#   good.pem/.key           from that CA, for 127.0.0.1-127.0.0.3 and localhost
#   other-ca.pem/.key       the same names, from a CA nobody trusts
#   other-name.pem/.key     from the trusted CA, for another name only
#   client.pem/.key         a client certificate from the trusted CA
set -euo pipefail
DIR="$1"
mkdir -p "$DIR"
cd "$DIR"
quiet() { "$@" >/dev/null 2>&1 || { echo "make-test-certs: $* failed" >&2; exit 1; }; }

ca() { # NAME
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.pem"
}
leaf() { # NAME CA SUBJECT_ALT_NAMES
  quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\n' "$3" >"$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" \
    -out "$1.pem"
}

ca ca
ca untrusted-ca
leaf good ca "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost"
leaf other-ca untrusted-ca "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost"
leaf other-name ca "DNS:other.example,IP:127.0.0.9"
leaf client ca "DNS:binlog-sync-client"
chmod 644 ./*.pem ./*.key
