#!/bin/bash
# scripts/make-certificate.sh -- a local certificate authority and a server certificate signed by
# it, for wss:// and https:// with browsers that refuse a self-signed server certificate.
#
#   bash scripts/make-certificate.sh [FOLDER [NAME-OR-ADDRESS...]]
#
# Writes into FOLDER (default: the current folder):
#   q_velloro-ca.pem  the authority's certificate: import it on the phone (or in the browser) once,
#                     as a trusted certificate authority
#   q_velloro-ca.key  the authority's private key: kept here to sign the next server certificate;
#                     it never leaves this machine
#   localhost.pem     the server's certificate and key, as q_velloro loads it from its folder
# The authority is made once and reused; the server certificate is made anew on every run, for
# localhost, 127.0.0.1, ::1, each of the machine's addresses (hostname -I) and the names and
# addresses given. Run it again when the machine's address changes.
set -eu

folder=${1:-.}
[ $# -gt 0 ] && shift
mkdir -p "$folder"
ca_key=$folder/q_velloro-ca.key
ca_cert=$folder/q_velloro-ca.pem
umask 077

if [ ! -f "$ca_key" ] || [ ! -f "$ca_cert" ]; then
  # An authority that may sign server certificates only (pathlen 0), for ten years.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=q_velloro local authority" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$ca_key" -out "$ca_cert" 2>/dev/null
  chmod 644 "$ca_cert"
  echo "made the authority $ca_cert (import it on the phone as a trusted authority)"
fi

names="DNS:localhost,IP:127.0.0.1,IP:::1"
for address in $(hostname -I 2>/dev/null || true); do
  names="$names,IP:$address"
done
for extra in "$@"; do
  if [[ $extra =~ ^[0-9.]+$ || $extra == *:* ]]; then names="$names,IP:$extra"; else names="$names,DNS:$extra"; fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$scratch/key.pem" -out "$scratch/request.pem" 2>/dev/null
# A server certificate as browsers want it: no authority itself, for server authentication, its
# names in the subject alternative names, and at most 825 days.
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" "subjectAltName=$names" >"$scratch/server.ext"
openssl x509 -req -in "$scratch/request.pem" -CA "$ca_cert" -CAkey "$ca_key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 825 -extfile "$scratch/server.ext" \
  -out "$scratch/cert.pem" 2>/dev/null
cat "$scratch/cert.pem" "$scratch/key.pem" >"$folder/localhost.pem"
chmod 600 "$folder/localhost.pem"
echo "made $folder/localhost.pem for ${names//,/ }"
