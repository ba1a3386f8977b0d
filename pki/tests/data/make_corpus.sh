#!/bin/sh
# Makes the certificate, PKCS #7, key and PKCS #12 corpus of the pki tests
# with openssl, in the folder of this script (or the one given), and writes
# what openssl itself reads from each file into expected.txt, one
# "file<TAB>key<TAB>value" line each. The files are committed; run this
# again only to change the corpus.
#   certificates: <name>.der and <name>.pem
#   PKCS #7 lists: p7_*.der / .pem (openssl crl2pkcs7 -nocrl)
#   keys: rsa_pkcs1.der (openssl rsa -traditional), rsa_pkcs8.der (openssl
#         pkcs8 -topk8 -nocrypt), rsa_public.der, ec_pkcs8.der
#   PKCS #12: p12_*.p12 (openssl pkcs12 -export), password in PASS below
set -eu
OUT=$(cd "${1:-$(dirname "$0")}" && pwd)
O=openssl
PASS=vyr-secret
UPASS=$(printf 'p\303\244ssw\303\266rd')  # "pässwörd" in UTF-8
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

EXP="$OUT/expected.txt"
: > "$EXP"
put() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$EXP"; }

$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key 2>/dev/null
$O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null

mkdir -p db
: > db/index.txt
cat > ca.cnf <<'CNF'
[ca]
default_ca = vyr

[vyr]
dir = .
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = yes
copy_extensions = none

[anything]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
emailAddress = optional

[req]
distinguished_name = dn
[dn]

[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[plain]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[wrap]
keyUsage = critical, keyEncipherment, digitalSignature
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[unknown_critical]
1.3.6.1.4.1.55555.9.9 = critical, ASN1:UTF8String:unknown and critical

[unknown_plain]
1.3.6.1.4.1.55555.9.9 = ASN1:UTF8String:unknown, not critical

[deny_then_unknown]
keyUsage = digitalSignature
1.3.6.1.4.1.55555.9.9 = critical, ASN1:UTF8String:unknown and critical

[ca_leaf]
basicConstraints = CA:TRUE, pathlen:2
CNF
for ku in digitalSignature nonRepudiation keyEncipherment dataEncipherment keyAgreement \
          keyCertSign cRLSign encipherOnly decipherOnly; do
  printf '\n[ku_%s]\nkeyUsage = critical, %s\n' "$ku" "$ku" >> ca.cnf
done
for eku in serverAuth clientAuth codeSigning emailProtection timeStamping OCSPSigning \
           1.3.6.1.4.1.55555.7.1; do
  tag=$(echo "$eku" | tr . _)
  printf '\n[eku_%s]\nextendedKeyUsage = %s\n' "$tag" "$eku" >> ca.cnf
done
printf '\n[eku_many]\nextendedKeyUsage = emailProtection, serverAuth, 1.3.6.1.4.1.55555.7.2, clientAuth\n' >> ca.cnf

# The CA: self-signed v3.
$O req -config ca.cnf -x509 -new -key ca.key -sha256 -days 36500 -set_serial 0x0100 \
  -subj "/C=DE/O=Vyr Test/CN=Vyr Test CA" -extensions root -out ca.pem
$O x509 -in ca.pem -outform DER -out ca.der

# issue NAME SERIAL SUBJECT [extension section|-] [key] [more ca options...]
issue() {
  name=$1 serial=$2 subj=$3 ext=$4 key=${5:-leaf.key}
  shift 5 || shift $#
  echo "$serial" > db/serial
  $O req -config ca.cnf -new -key "$key" -utf8 -subj "$subj" -out req.pem
  set -- -config ca.cnf -batch -notext -preserveDN -utf8 -cert ca.pem -keyfile ca.key \
    -in req.pem -out "$name.pem" "$@"
  if [ "$ext" != - ]; then
    set -- "$@" -extensions "$ext" -extfile ca.cnf
  fi
  $O ca "$@" 2>/dev/null
  $O x509 -in "$name.pem" -outform DER -out "$name.der"
}

issue v1 03 "/CN=Version One/O=Vyr Test" -  leaf.key -days 3650
issue plain 00FFEE "/C=DE/O=Vyr Test/CN=Plain Leaf" plain leaf.key -days 3650
issue wrap 80000000000000000000000000000000000001 "/C=DE/O=Vyr Test/OU=People/CN=Wrap Leaf/emailAddress=wrap@vyr.test" wrap leaf.key -days 3650
issue expired 0E "/CN=Expired/O=Vyr Test" plain leaf.key -startdate 000101000000Z -enddate 010101000000Z
issue notyet 0F "/CN=Not Yet/O=Vyr Test" plain leaf.key -startdate 400101000000Z -enddate 20600101000000Z
issue ca_leaf 10 "/CN=Sub CA/O=Vyr Test" ca_leaf leaf.key -days 3650
issue crit_unknown 11 "/CN=Critical Unknown" unknown_critical leaf.key -days 3650
issue plain_unknown 12 "/CN=Plain Unknown" unknown_plain leaf.key -days 3650
issue deny_then_unknown 13 "/CN=Deny Then Unknown" deny_then_unknown leaf.key -days 3650
issue sha1 14 "/CN=SHA1 Signed" plain leaf.key -days 3650 -md sha1
issue sha512 15 "/CN=SHA512 Signed" plain leaf.key -days 3650 -md sha512
issue ec 16 "/CN=EC Key" plain ec.key -days 3650
issue md5 17 "/CN=MD5 Signed" plain leaf.key -days 3650 -md md5
# Self-signed with ECDSA: a signature algorithm outside the known list.
$O req -config ca.cnf -x509 -new -key ec.key -sha256 -days 3650 -set_serial 0x18 \
  -subj "/O=Vyr Test/CN=ECDSA Self" -out ecdsa_self.pem
$O x509 -in ecdsa_self.pem -outform DER -out ecdsa_self.der
n=32
for ku in digitalSignature nonRepudiation keyEncipherment dataEncipherment keyAgreement \
          keyCertSign cRLSign encipherOnly decipherOnly; do
  issue "ku_$ku" "$(printf '%02X' $n)" "/CN=KU $ku/O=Vyr Test" "ku_$ku" leaf.key -days 3650
  n=$((n + 1))
done
for eku in serverAuth clientAuth codeSigning emailProtection timeStamping OCSPSigning \
           1.3.6.1.4.1.55555.7.1 many; do
  tag=$(echo "$eku" | tr . _)
  issue "eku_$tag" "$(printf '%02X' $n)" "/CN=EKU $eku/O=Vyr Test" "eku_$tag" leaf.key -days 3650
  n=$((n + 1))
done
issue name_sn_gn 50 "/SN=Doe/GN=Jane/O=Vyr Test/OU=Unit" - leaf.key -days 3650
issue name_sn 51 "/C=DE/SN=Doe/O=Vyr Test" - leaf.key -days 3650
issue name_gn_ou 52 "/GN=Jane/OU=Unit/O=Vyr Test" - leaf.key -days 3650
issue name_o 53 "/C=DE/O=Only Organisation" - leaf.key -days 3650
issue name_c 54 "/C=DE" - leaf.key -days 3650
issue name_email 55 "/emailAddress=only@vyr.test" - leaf.key -days 3650
issue name_two_cn 56 "/CN=First Name/O=Vyr Test/CN=Second Name" - leaf.key -days 3650
issue name_multi 57 "/C=DE/CN=Multi+O=Plus Org/OU=Unit" - leaf.key -days 3650
issue name_utf8 58 "/C=DE/CN=J$(printf '\303\274')rgen $(printf '\303\234')mlaut $(printf '\342\202\254')" - leaf.key -days 3650
issue name_short_fields 5A "/C=DE/CN=Short Fields/dnQualifier=dq/serialNumber=12" - leaf.key -days 3650
issue name_all 59 "/C=DE/ST=Bavaria/L=Munich/O=Org/OU=Unit/CN=All Fields/title=Dr/SN=Doe/GN=Jane/initials=JD/generationQualifier=Jr/dnQualifier=dq1/serialNumber=SN-1234/pseudonym=pj/DC=vyr/emailAddress=all@vyr.test/name=Full Name" - leaf.key -days 3650

certs="ca v1 plain wrap expired notyet ca_leaf crit_unknown plain_unknown deny_then_unknown sha1 sha512 md5 ec ecdsa_self"
for ku in digitalSignature nonRepudiation keyEncipherment dataEncipherment keyAgreement \
          keyCertSign cRLSign encipherOnly decipherOnly; do
  certs="$certs ku_$ku"
done
for tag in serverAuth clientAuth codeSigning emailProtection timeStamping OCSPSigning \
           1_3_6_1_4_1_55555_7_1 many; do
  certs="$certs eku_$tag"
done
certs="$certs name_sn_gn name_sn name_gn_ou name_o name_c name_email name_two_cn name_multi name_utf8 name_short_fields name_all"

# What openssl reads: version, serial, validity, names (one line per
# attribute, in order), key usage and extended key usage texts, algorithms.
names() {  # $1 subject|issuer
  $O x509 -in "$c.pem" -noout -"$1" -nameopt sep_multiline,lname,utf8,-esc_msb,space_eq |
    sed -n 's/^    \([A-Za-z]*\) = \(.*\)$/\1=\2/p' |
    while IFS= read -r line; do put "$c" "$1" "$line"; done
}
for c in $certs; do
  cp "$c.der" "$c.pem" "$OUT/"
  text=$($O x509 -in "$c.pem" -noout -text)
  put "$c" version "$(echo "$text" | sed -n 's/^ *Version: \([0-9]*\).*/\1/p')"
  put "$c" serial "$($O x509 -in "$c.pem" -noout -serial | sed 's/^serial=//')"
  put "$c" notBefore "$($O x509 -in "$c.pem" -noout -startdate -dateopt iso_8601 | sed 's/^notBefore=//')"
  put "$c" notAfter "$($O x509 -in "$c.pem" -noout -enddate -dateopt iso_8601 | sed 's/^notAfter=//')"
  put "$c" sigalg "$(echo "$text" | sed -n 's/^ *Signature Algorithm: //p' | head -1)"
  put "$c" keyalg "$(echo "$text" | sed -n 's/^ *Public Key Algorithm: //p' | head -1)"
  names subject
  names issuer
  ku=$($O x509 -in "$c.pem" -noout -ext keyUsage 2>/dev/null | sed -n '2s/^ *//p')
  [ -n "$ku" ] && put "$c" keyUsage "$ku"
  eku=$($O x509 -in "$c.pem" -noout -ext extendedKeyUsage 2>/dev/null | sed -n '2s/^ *//p')
  [ -n "$eku" ] && put "$c" extendedKeyUsage "$eku"
  if echo "$text" | grep -q 'rsaEncryption'; then
    put "$c" modulus "$($O x509 -in "$c.pem" -noout -modulus | sed 's/^Modulus=//')"
  fi
done

# PKCS #7 certificate lists.
$O crl2pkcs7 -nocrl -certfile plain.pem -certfile ca.pem -certfile wrap.pem -outform DER -out "$OUT/p7_three.der"
$O crl2pkcs7 -nocrl -certfile plain.pem -certfile ca.pem -certfile wrap.pem -out "$OUT/p7_three.pem"
$O crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out "$OUT/p7_one.der"
$O crl2pkcs7 -nocrl -outform DER -out "$OUT/p7_empty.der"
put p7_three certificates "plain ca wrap"
put p7_one certificates "ca"

# Keys. The integers as openssl's parser shows them (hex, no sign byte).
$O rsa -in leaf.key -traditional -outform DER -out "$OUT/rsa_pkcs1.der" 2>/dev/null
$O pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out "$OUT/rsa_pkcs8.der"
$O rsa -in leaf.key -RSAPublicKey_out -outform DER -out "$OUT/rsa_public.der" 2>/dev/null
$O pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out "$OUT/ec_pkcs8.der"
i=0
for part in version modulus publicExponent privateExponent prime1 prime2 exponent1 exponent2 coefficient; do
  i=$((i + 1))
  v=$($O asn1parse -inform DER -in "$OUT/rsa_pkcs1.der" | grep 'INTEGER' | sed -n "${i}p" | sed 's/.*INTEGER *://')
  put rsa part "$part=$v"
done

# PKCS #12 files: leaf key, leaf certificate and the CA certificate.
p12() {  # name, then pkcs12 options
  name=$1
  shift
  $O pkcs12 -export -inkey leaf.key -in plain.pem -certfile ca.pem -name "Vyr Key" \
    -passout "pass:$PASS" -out "$OUT/$name.p12" "$@"
}
for pbe in RC4-128 RC4-40 3DES 2DES RC2-128 RC2-40; do
  tag=$(echo "$pbe" | tr 'A-Z-' 'a-z_')
  p12 "p12_$tag" -legacy -keypbe "PBE-SHA1-$pbe" -certpbe "PBE-SHA1-$pbe" -macalg sha1
  put "p12_$tag" mac "$($O pkcs12 -in "$OUT/p12_$tag.p12" -passin "pass:$PASS" -info -noout -legacy 2>&1 | sed -n 's/^MAC: //p')"
done
p12 p12_nomac -legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 -nomac
p12 p12_plaincerts -legacy -keypbe PBE-SHA1-3DES -certpbe NONE -macalg sha1
p12 p12_pbes2 -macalg sha256
p12 p12_pbes2_sha1mac -macalg sha1
p12 p12_pbes2certs -keypbe PBE-SHA1-3DES -certpbe AES-256-CBC -macalg sha1
p12 p12_sha256mac -legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha256
$O pkcs12 -export -nokeys -in plain.pem -certfile ca.pem -passout "pass:$PASS" \
  -legacy -certpbe PBE-SHA1-RC2-40 -macalg sha1 -out "$OUT/p12_nokeys.p12"
$O pkcs12 -export -inkey leaf.key -in plain.pem -name "Vyr Key" -passout "pass:$UPASS" \
  -legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 -macalg sha1 -out "$OUT/p12_utf8pass.p12"
$O base64 -in "$OUT/p12_3des.p12" -out "$OUT/p12_3des.b64"
for f in "$OUT"/p12_*.p12; do
  put "$(basename "$f" .p12)" info "$($O pkcs12 -in "$f" -passin "pass:$PASS" -info -noout -legacy 2>&1 | grep -E '^(MAC|PKCS7|Shrouded|Bag)' | tr '\n' ';')"
done
