#!/bin/sh
# Certificate chains for the trust tests, made once with the openssl command
# line and committed; run again only to replace them all (new keys).
# Dates are fixed so the tests judge validity at chosen moments.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_noaki]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
[ca_no_certsign]
basicConstraints = critical, CA:true
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_no_bc]
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[not_ca]
basicConstraints = critical, CA:false
keyUsage = critical, keyCertSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_critical_unknown]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.55555.9 = critical, ASN1:NULL
[leaf_critical_policies]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = critical, 1.3.6.1.4.1.55555.1
[none]
CNF

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$1.key" 2>/dev/null; }

# sign NAME SUBJECT ISSUER_NAME EXT START END MD: NAME.der, signed by the key
# and certificate of ISSUER_NAME ("self" for a self-signed one).
sign() {
  name=$1 subject=$2 issuer=$3 ext=$4 start=$5 end=$6 md=$7
  db="$work/db.$name"
  mkdir -p "$db"
  : > "$db/index.txt"
  openssl rand -hex 8 > "$db/serial"
  cat > "$db/ca.cnf" <<CNF
[ca]
default_ca = d
[d]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db
policy = p
unique_subject = no
email_in_dn = no
[p]
commonName = supplied
organizationName = optional
CNF
  openssl req -new -key "$work/$name.key" -subj "$subject" -out "$db/req.pem" 2>/dev/null
  extargs="-extfile $work/ext.cnf -extensions $ext"
  [ "$ext" = none ] && extargs=""
  if [ "$issuer" = self ]; then
    openssl ca -batch -config "$db/ca.cnf" -selfsign -keyfile "$work/$name.key" -in "$db/req.pem" \
      -startdate "$start" -enddate "$end" -md "$md" $extargs -notext -out "$db/cert.pem" 2>/dev/null
  else
    openssl ca -batch -config "$db/ca.cnf" -cert "$work/$issuer.pem" -keyfile "$work/$issuer.key" \
      -in "$db/req.pem" -startdate "$start" -enddate "$end" -md "$md" $extargs -notext \
      -out "$db/cert.pem" 2>/dev/null
  fi
  cp "$db/cert.pem" "$work/$name.pem"
  openssl x509 -in "$work/$name.pem" -outform DER -out "$name.der"
}

for k in root inter leaf ku_ca nobc_ca notca v1root impostor cross_a cross_b; do key $k; done
cp "$work/leaf.key" "$work/leaf_sha1.key"; cp "$work/leaf.key" "$work/leaf_sha512.key"
cp "$work/leaf.key" "$work/leaf_expired.key"; cp "$work/leaf.key" "$work/leaf_wide.key"
cp "$work/leaf.key" "$work/leaf_ku.key"; cp "$work/leaf.key" "$work/leaf_nobc.key"
cp "$work/leaf.key" "$work/leaf_notca.key"; cp "$work/leaf.key" "$work/leaf_v1.key"
cp "$work/leaf.key" "$work/leaf_forged.key"; cp "$work/leaf.key" "$work/leaf_cross.key"
cp "$work/leaf.key" "$work/leaf_crit.key"; cp "$work/leaf.key" "$work/leaf_policies.key"
cp "$work/leaf.key" "$work/leaf_md5.key"
cp "$work/cross_a.key" "$work/a_by_b.key"; cp "$work/cross_b.key" "$work/b_by_a.key"

sign root "/CN=Trust Test Root/O=Vyr Tests" self ca 20200101000000Z 20400101000000Z sha256
sign inter "/CN=Trust Test Intermediate/O=Vyr Tests" root ca 20210101000000Z 20390101000000Z sha256
sign leaf "/CN=Trust Test Leaf/O=Vyr Tests" inter leaf 20220101000000Z 20380101000000Z sha256
sign leaf_sha1 "/CN=Trust Test Leaf SHA-1/O=Vyr Tests" inter leaf 20220101000000Z 20380101000000Z sha1
sign leaf_sha512 "/CN=Trust Test Leaf SHA-512/O=Vyr Tests" inter leaf 20220101000000Z 20380101000000Z sha512
sign leaf_md5 "/CN=Trust Test Leaf MD5/O=Vyr Tests" inter leaf 20220101000000Z 20380101000000Z md5
sign leaf_expired "/CN=Trust Test Leaf Expired/O=Vyr Tests" inter leaf 20220101000000Z 20230101000000Z sha256
sign leaf_wide "/CN=Trust Test Leaf Wide/O=Vyr Tests" inter leaf 20200601000000Z 20390601000000Z sha256
sign leaf_crit "/CN=Trust Test Leaf Unknown Critical/O=Vyr Tests" inter leaf_critical_unknown \
  20220101000000Z 20380101000000Z sha256
sign leaf_policies "/CN=Trust Test Leaf Critical Policies/O=Vyr Tests" inter leaf_critical_policies \
  20220101000000Z 20380101000000Z sha256
sign ku_ca "/CN=Trust Test CA Without CertSign/O=Vyr Tests" root ca_no_certsign 20210101000000Z 20390101000000Z sha256
sign leaf_ku "/CN=Trust Test Leaf Under KU CA/O=Vyr Tests" ku_ca leaf 20220101000000Z 20380101000000Z sha256
sign nobc_ca "/CN=Trust Test CA Without Basic Constraints/O=Vyr Tests" root ca_no_bc \
  20210101000000Z 20390101000000Z sha256
sign leaf_nobc "/CN=Trust Test Leaf Under No-BC CA/O=Vyr Tests" nobc_ca leaf 20220101000000Z 20380101000000Z sha256
sign notca "/CN=Trust Test Not A CA/O=Vyr Tests" root not_ca 20210101000000Z 20390101000000Z sha256
sign leaf_notca "/CN=Trust Test Leaf Under Non-CA/O=Vyr Tests" notca leaf 20220101000000Z 20380101000000Z sha256
sign v1root "/CN=Trust Test Version 1 Root/O=Vyr Tests" self none 20200101000000Z 20400101000000Z sha256
sign leaf_v1 "/CN=Trust Test Leaf Under V1 Root/O=Vyr Tests" v1root leaf_noaki \
  20220101000000Z 20380101000000Z sha256
# Same subject as the intermediate, another key: what it signs does not
# verify with the real intermediate's key.
sign impostor "/CN=Trust Test Intermediate/O=Vyr Tests" root ca 20210101000000Z 20390101000000Z sha256
sign leaf_forged "/CN=Trust Test Leaf Forged/O=Vyr Tests" impostor leaf_noaki 20220101000000Z 20380101000000Z sha256
# Two CAs that issue each other: a cycle of issuers with no root.
sign cross_a "/CN=Trust Test Cross A/O=Vyr Tests" self ca 20200101000000Z 20400101000000Z sha256
sign cross_b "/CN=Trust Test Cross B/O=Vyr Tests" self ca 20200101000000Z 20400101000000Z sha256
sign a_by_b "/CN=Trust Test Cross A/O=Vyr Tests" cross_b ca 20200101000000Z 20400101000000Z sha256
sign b_by_a "/CN=Trust Test Cross B/O=Vyr Tests" cross_a ca 20200101000000Z 20400101000000Z sha256
sign leaf_cross "/CN=Trust Test Leaf Under Cross A/O=Vyr Tests" a_by_b leaf 20220101000000Z 20380101000000Z sha256

# The file forms the certificate-file reader is given.
openssl x509 -inform DER -in leaf.der -out leaf.pem
cat "$work/leaf.pem" "$work/leaf_expired.pem" "$work/inter.pem" > "$work/three.pem"
openssl crl2pkcs7 -nocrl -certfile "$work/three.pem" -outform DER -out chain_three.p7b
openssl crl2pkcs7 -nocrl -certfile "$work/three.pem" -out chain_three.p7c
