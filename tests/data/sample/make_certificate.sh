#!/bin/sh
# Makes the certificate of the sample container's certificate access and its
# key, as a PEM pair and as a PKCS#12 key file (PBE with SHA-1 and 3DES, SHA-1
# MAC: the schemes the key-file reader accepts). Run in this folder; the
# password of the key file is in recovery.p12.password.
set -eu
openssl req -x509 -newkey rsa:2048 -nodes -keyout recovery.key -out recovery.pem -days 7300 \
  -subj "/CN=Sample Recovery Officer/O=vyrcmd sample" \
  -addext keyUsage=critical,keyEncipherment,digitalSignature \
  -addext basicConstraints=critical,CA:FALSE
openssl x509 -in recovery.pem -outform DER -out recovery.der
openssl pkcs12 -export -legacy -inkey recovery.key -in recovery.pem -out recovery.p12 \
  -name "Sample Recovery Officer" -passout file:recovery.p12.password
