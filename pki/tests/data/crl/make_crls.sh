#!/bin/sh
# Makes the CRL corpus of the store tests in the folder of this script (or
# the one given): crl_ca.der and crl_ca.crl by `openssl ca -gencrl` with
# three revoked serials and the issuing distribution point extension
# (indirectCRL), crl_empty.der without any revoked entry, and the python3
# cryptography CRLs of make_crls.py. What `openssl crl -text` reads from each
# goes to <name>.txt. The files are committed; run again only to change them.
set -eu
OUT=$(cd "${1:-$(dirname "$0")}" && pwd)
O=openssl
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
mkdir -p db
: > db/index.txt
echo 1000 > db/crlnumber
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = local
[ local ]
database = db/index.txt
crlnumber = db/crlnumber
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[ crl_ext ]
issuingDistributionPoint = critical, @idp
[ idp ]
fullname = URI:http://crl.example.test/ca.crl
indirectCRL = TRUE
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = Store Test CRL Issuer
O = Korvo Test
CNF
$O req -new -x509 -key ca.key -out ca.pem -days 3650 -config ca.cnf -subj "/O=Korvo Test/CN=Store Test CRL Issuer" 2>/dev/null
cp ca.pem "$OUT/crl_ca_issuer.pem"
$O x509 -in ca.pem -outform DER -out "$OUT/crl_ca_issuer.der"
# Three revoked certificates: serials 0x1234, 0xFF (encoded 00 FF) and a long one.
for serial in 1234 FF 0123456789ABCDEF0123; do
  printf 'R\t300101000000Z\t240101000000Z,keyCompromise\t%s\tunknown\t/CN=revoked %s\n' "$serial" "$serial" >> db/index.txt
done
$O ca -gencrl -config ca.cnf -keyfile ca.key -cert ca.pem -out crl.pem 2>/dev/null
$O crl -in crl.pem -outform DER -out "$OUT/crl_ca.der"
$O crl -in "$OUT/crl_ca.der" -inform DER -noout -text > "$OUT/crl_ca.txt"

# The same issuer without any revoked entry and without extensions.
: > db/index.txt
sed -i 's/^crl_extensions.*//' ca.cnf
$O ca -gencrl -config ca.cnf -keyfile ca.key -cert ca.pem -out empty.pem 2>/dev/null
$O crl -in empty.pem -outform DER -out "$OUT/crl_empty.der"
$O crl -in "$OUT/crl_empty.der" -inform DER -noout -text > "$OUT/crl_empty.txt"

python3 "$OUT/make_crls.py" "$OUT"
for f in crl_entry_issuer crl_idp_false crl_country_only; do
  $O crl -in "$OUT/$f.der" -inform DER -noout -text > "$OUT/$f.txt"
done
