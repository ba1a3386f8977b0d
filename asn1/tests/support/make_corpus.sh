#!/bin/sh
# Makes the corpus of the certificate, CRL and PKCS #7, #8 and #12 tests in
# the folder given as the only argument: a small PKI (root, intermediate,
# leaves) made with openssl, CRLs from "openssl ca -gencrl" and from Python
# cryptography, PKCS #7 lists, PKCS #8 keys and PKCS #12 files. Every
# structure is written as DER (*.der); the keys stay PEM. BITS sets the RSA
# key size (2048 unless given; the fuzz seeds use 512 to stay small).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$1"
O=openssl
PY=/usr/bin/python3
PASS=pass:vyr-secret
BITS=${BITS:-2048}

$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$BITS -out root.key 2>/dev/null
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$BITS -out sub.key 2>/dev/null
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$BITS -out leaf.key 2>/dev/null
$O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null

cat > ext.cnf <<'EOF'
[req]
distinguished_name = dn

[dn]

[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[sub]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
certificatePolicies = 1.3.6.1.4.1.55555.1.1, @policy
policyConstraints = requireExplicitPolicy:1, inhibitPolicyMapping:2
inhibitAnyPolicy = 3
policyMappings = 1.3.6.1.4.1.55555.1.1:1.3.6.1.4.1.55555.2.1
nameConstraints = critical, @constraints

[policy]
policyIdentifier = 1.3.6.1.4.1.55555.1.2
CPS.1 = "http://vyr.test/cps"
userNotice.1 = @notice

[notice]
explicitText = "Vyr test policy"

[constraints]
permitted;DNS.1 = .vyr.test
permitted;email.1 = vyr.test
permitted;IP.1 = 10.0.0.0/255.0.0.0
permitted;dirName.1 = constraint_dn
permitted;URI.1 = .vyr.test
excluded;otherName.1 = 1.2.3.4;UTF8:forbidden

[constraint_dn]
C = DE
O = Vyr Test

[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement, decipherOnly
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer:always
subjectAltName = DNS:www.vyr.test, email:leaf@vyr.test
authorityInfoAccess = OCSP;URI:http://ocsp.vyr.test
crlDistributionPoints = URI:http://crl.vyr.test/sub.crl

[ec]
keyUsage = digitalSignature
1.3.6.1.4.1.55555.9.9 = critical, ASN1:UTF8String:unknown and critical
EOF

# Root: self-signed v3, serial with a leading zero octet, notAfter past 2049
# (GeneralizedTime).
$O req -x509 -new -key root.key -sha256 -days 36500 -set_serial 0x8000000000000001 \
  -subj "/C=DE/O=Vyr Test/OU=Roots/CN=Vyr Test Root" \
  -config ext.cnf -extensions root -outform DER -out root.der 2>/dev/null
$O x509 -inform DER -in root.der -out root.pem

# Intermediate with every policy extension and name constraints.
$O req -new -key sub.key -subj "/C=DE/O=Vyr Test/CN=Vyr Test Sub CA" -out sub.csr 2>/dev/null
$O x509 -req -in sub.csr -CA root.pem -CAkey root.key -set_serial 1 -days 3650 -sha256 \
  -extfile ext.cnf -extensions sub -outform DER -out sub.der 2>/dev/null
$O x509 -inform DER -in sub.der -out sub.pem

# Leaf: serial 00 FF, a multi-valued RDN, e-mail address and domain components.
$O req -new -key leaf.key -multivalue-rdn \
  -subj "/DC=test/DC=vyr/C=DE/O=Vyr Test/OU=People+CN=Leaf Person/emailAddress=leaf@vyr.test" \
  -out leaf.csr 2>/dev/null
$O x509 -req -in leaf.csr -CA sub.pem -CAkey sub.key -set_serial 0xFF -days 30 -sha256 \
  -extfile ext.cnf -extensions leaf -outform DER -out leaf.der 2>/dev/null
$O x509 -inform DER -in leaf.der -out leaf.pem

# Version 1 certificate (no extensions), signed with SHA-1.
$O req -new -key leaf.key -subj "/CN=Vyr V1" -out v1.csr 2>/dev/null
$O x509 -req -in v1.csr -signkey leaf.key -days 10 -sha1 -outform DER -out v1.der 2>/dev/null

# EC key, ECDSA signature, an unknown critical extension.
$O req -x509 -new -key ec.key -days 10 -subj "/CN=Vyr EC" -config ext.cnf \
  -extensions ec -outform DER -out ec.der 2>/dev/null

# A certificate issued through "openssl ca" with GeneralizedTime validity, and
# the CA state for the CRLs.
mkdir -p ca/new
: > ca/index.txt
echo 1000 > ca/crlnumber
echo 3000 > ca/serial
cat > ca.cnf <<EOF
[ca]
default_ca = sub_ca

[sub_ca]
dir = $PWD/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $PWD/sub.pem
private_key = $PWD/sub.key
default_md = sha256
default_crl_days = 7
policy = anything
unique_subject = no
crl_extensions = crl_ext

[anything]
commonName = supplied

[crl_ext]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp

[idp]
fullname = URI:http://crl.vyr.test/sub.crl
onlysomereasons = keyCompromise, CACompromise
EOF
$O req -new -key leaf.key -subj "/CN=Vyr Future" -out future.csr 2>/dev/null
$O ca -batch -config ca.cnf -in future.csr -startdate 20510101000000Z -enddate 20520630120000Z \
  -notext -out future.pem 2>/dev/null
$O x509 -in future.pem -outform DER -out future.der

$O ca -batch -config ca.cnf -revoke leaf.pem -crl_reason keyCompromise 2>/dev/null
$O ca -batch -config ca.cnf -revoke future.pem -crl_compromise 20240102030405Z 2>/dev/null
$O ca -batch -config ca.cnf -gencrl -out crl_v2.pem 2>/dev/null
$O crl -in crl_v2.pem -outform DER -out crl_v2.der

# Version 1 CRL: no CRL extensions, one entry without a reason.
mkdir -p ca1/new
: > ca1/index.txt
echo 2000 > ca1/crlnumber
echo 4000 > ca1/serial
sed -e "s#$PWD/ca#$PWD/ca1#" -e '/^crl_extensions/d' -e '/^crlnumber/d' ca.cnf > ca1.cnf
$O ca -batch -config ca1.cnf -revoke sub.pem 2>/dev/null
$O ca -batch -config ca1.cnf -gencrl -out crl_v1.pem 2>/dev/null
$O crl -in crl_v1.pem -outform DER -out crl_v1.der

# Indirect CRL with certificate issuers, made by Python cryptography.
cat > crl.py <<'EOF'
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

key = serialization.load_pem_private_key(open("sub.key", "rb").read(), None)
sub = x509.load_der_x509_certificate(open("sub.der", "rb").read())
other = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Other Issuer")])
when = datetime.datetime(2051, 3, 4, 5, 6, 7)

def entry(serial, *extensions):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(when)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical)
    return b.build()

b = (x509.CertificateRevocationListBuilder()
     .issuer_name(sub.subject)
     .last_update(datetime.datetime(2051, 1, 1))
     .next_update(datetime.datetime(2051, 2, 1)))
b = b.add_revoked_certificate(entry(
    0xFF,
    (x509.CRLReason(x509.ReasonFlags.key_compromise), False),
    (x509.CertificateIssuer([x509.DirectoryName(other), x509.DNSName("other.vyr.test")]), True),
    (x509.InvalidityDate(datetime.datetime(2050, 12, 24, 1, 2, 3)), False)))
b = b.add_revoked_certificate(entry(
    7, (x509.CRLReason(x509.ReasonFlags.remove_from_crl), False)))
b = b.add_revoked_certificate(entry(7))
b = b.add_extension(x509.IssuingDistributionPoint(
    full_name=[x509.UniformResourceIdentifier("http://crl.vyr.test/indirect.crl")],
    relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=False,
    only_some_reasons=None, indirect_crl=True, only_contains_attribute_certs=False), True)
crl = b.sign(key, hashes.SHA256())
open("crl_indirect.der", "wb").write(crl.public_bytes(serialization.Encoding.DER))
EOF
$PY crl.py

# PKCS #7 certificate lists.
$O crl2pkcs7 -nocrl -certfile leaf.pem -certfile sub.pem -certfile root.pem -outform DER \
  -out p7_chain.der
$O crl2pkcs7 -in crl_v2.pem -certfile leaf.pem -outform DER -out p7_crl.der
printf 'Vyr signed content\n' > msg.txt
$O smime -sign -binary -nodetach -in msg.txt -signer leaf.pem -inkey leaf.key -outform DER \
  -out p7_signed.der

# PKCS #8: plain RSA and EC, encrypted with PBES2 (the default) and with the
# PKCS #12 triple-DES algorithm.
$O pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out p8_rsa.der
$O pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out p8_ec.der
$O pkcs8 -topk8 -in leaf.key -passout $PASS -outform DER -out p8_pbes2.der
$O pkcs8 -topk8 -in leaf.key -passout $PASS -v1 PBE-SHA1-3DES -iter 2345 -outform DER \
  -out p8_3des.der

# PKCS #12: legacy algorithms, the current default, and plain bags without
# MAC iterations or without MAC.
$O pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -certfile sub.pem -name "Vyr Leaf" \
  -caname "Vyr Sub" -CSP "Vyr Test CSP" -iter 3000 -passout $PASS -out p12_legacy.der
$O pkcs12 -export -in leaf.pem -inkey leaf.key -certfile sub.pem -name "Vyr Leaf" \
  -passout $PASS -out p12_default.der
$O pkcs12 -export -in leaf.pem -inkey leaf.key -name "Vyr Leaf" -keypbe NONE -certpbe NONE \
  -nomaciter -passout $PASS -out p12_plain.der
$O pkcs12 -export -in leaf.pem -inkey leaf.key -keypbe NONE -certpbe NONE -nomac \
  -passout $PASS -out p12_nomac.der

# Copies of leaf, v1, crl_v2 and p12_plain with components equal to their
# DEFAULT written out, as some issuing software writes them; signed again.
$PY "$HERE/explicit_defaults.py"
