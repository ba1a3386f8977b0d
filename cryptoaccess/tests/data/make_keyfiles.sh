#!/bin/sh
# Makes the key files of the crypto access tests in the folder of this
# script (or the one given). Certificates come from python3 cryptography,
# single-key files from `openssl pkcs12 -export`, files with several keys or
# several certificates of one key from OpenSSL's PKCS12 calls in a small C
# program. Password of every file: PASS below. The files are committed; run
# this again only to change them.
set -eu
OUT=$(cd "${1:-$(dirname "$0")}" && pwd)
PASS=vyr-secret
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

python3 - <<'PY'
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)

def key(name):
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    open(name + ".key", "wb").write(k.private_bytes(serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return k

ca_key = key("ca")
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Key File Test CA")])

def cert(name, subject_key, cn, start, end, usage, ca=False):
    b = (x509.CertificateBuilder().subject_name(
            x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
         .issuer_name(ca_name).public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if usage is not None:
        flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,
                     data_encipherment=False, key_agreement=False, key_cert_sign=False,
                     crl_sign=False, encipher_only=False, decipher_only=False)
        for u in usage:
            flags[u] = True
        b = b.add_extension(x509.KeyUsage(**flags), critical=True)
    c = b.sign(ca_key, hashes.SHA256())
    open(name + ".pem", "wb").write(c.public_bytes(serialization.Encoding.PEM))

wrap = ["key_encipherment", "digital_signature"]
cert("ca", ca_key, "Key File Test CA", now - 10 * day, now + 7300 * day, ["key_cert_sign", "crl_sign"], ca=True)
for n in ("alice", "bob"):
    cert(n, key(n), n.capitalize() + " Wrap", now - 10 * day, now + 7300 * day, wrap)
alice = serialization.load_pem_private_key(open("alice.key", "rb").read(), None)
# A second certificate of alice's key that only signs, and one long expired.
cert("alice_sign", alice, "Alice Sign", now - 10 * day, now + 7300 * day, ["digital_signature"])
cert("alice_expired", alice, "Alice Expired", now - 800 * day, now - 400 * day, wrap)
PY

cat > mkp12.c <<'C'
/* mkp12 out pass item...: key:<pem> items go, in order, into one SafeContents
   of shrouded key bags (3DES), cert:<pem> items into one encrypted
   SafeContents (3DES); SHA-1 MAC. */
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  STACK_OF(PKCS12_SAFEBAG)* keys = NULL;
  STACK_OF(PKCS12_SAFEBAG)* certs = NULL;
  STACK_OF(PKCS7)* safes = NULL;
  const int nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  for (int i = 3; i < argc; i++) {
    FILE* f = fopen(strchr(argv[i], ':') + 1, "r");
    if (f == NULL) return 2;
    if (strncmp(argv[i], "key:", 4) == 0) {
      EVP_PKEY* k = PEM_read_PrivateKey(f, NULL, NULL, NULL);
      if (k == NULL || PKCS12_add_key(&keys, k, 0, 2048, nid, argv[2]) == NULL) return 3;
    } else {
      X509* c = PEM_read_X509(f, NULL, NULL, NULL);
      if (c == NULL || PKCS12_add_cert(&certs, c) == NULL) return 4;
    }
    fclose(f);
  }
  if (certs != NULL && !PKCS12_add_safe(&safes, certs, nid, 2048, argv[2])) return 5;
  if (keys != NULL && !PKCS12_add_safe(&safes, keys, -1, 0, NULL)) return 6;
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  if (p12 == NULL || !PKCS12_set_mac(p12, argv[2], -1, NULL, 0, 2048, EVP_sha1())) return 7;
  FILE* out = fopen(argv[1], "wb");
  if (out == NULL || !i2d_PKCS12_fp(out, p12)) return 8;
  fclose(out);
  return 0;
}
C
cc -o mkp12 mkp12.c -lcrypto

O=openssl
export PASS
p12() { out=$1; shift; $O pkcs12 -export -passout env:PASS -out "$OUT/$out" "$@"; }
ALICE="-inkey alice.key -in alice.pem -certfile ca.pem"
# One key with its certificate and the CA, by key and certificate PBE.
p12 kf_3des.p12 $ALICE -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
p12 kf_2des_rc2.p12 -legacy $ALICE -keypbe PBE-SHA1-2DES -certpbe PBE-SHA1-RC2-40 -macalg sha1
p12 kf_rc4.p12 -legacy $ALICE -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC4-40 -macalg sha1
p12 kf_rc2_128.p12 -legacy $ALICE -keypbe PBE-SHA1-RC2-128 -certpbe NONE -macalg sha1
p12 kf_nomac.p12 $ALICE -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -nomac
$O base64 -in "$OUT/kf_3des.p12" -out "$OUT/kf_3des.b64"
# Current OpenSSL defaults (PBES2 with AES, SHA-256 MAC).
p12 kf_pbes2.p12 $ALICE
# Certificates only; a key without any certificate.
p12 kf_nokey.p12 -nokeys -in alice.pem -certfile ca.pem -certpbe PBE-SHA1-3DES -macalg sha1
p12 kf_nocert.p12 -nocerts -inkey alice.key -keypbe PBE-SHA1-3DES -macalg sha1
# Only an expired certificate for the key.
p12 kf_expired.p12 -inkey alice.key -in alice_expired.pem -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
# Two keys with their certificates and a third certificate.
./mkp12 "$OUT/kf_two.p12" "$PASS" key:alice.key key:bob.key cert:ca.pem cert:bob.pem cert:alice.pem
# One key, two certificates: signing-only first, wrapping second; and two
# wrapping ones (the first stays).
./mkp12 "$OUT/kf_sign_then_wrap.p12" "$PASS" key:alice.key cert:alice_sign.pem cert:alice.pem
./mkp12 "$OUT/kf_sign_only.p12" "$PASS" key:alice.key cert:alice_sign.pem
# Alice's key, and bob's without his certificate.
./mkp12 "$OUT/kf_one_orphan.p12" "$PASS" key:bob.key key:alice.key cert:alice.pem
for c in ca alice bob alice_sign alice_expired; do $O x509 -in $c.pem -outform DER -out "$OUT/$c.der"; done
$O pkcs8 -topk8 -nocrypt -in alice.key -outform DER -out "$OUT/alice_pkcs8.der"
$O rsa -in alice.key -traditional -outform DER -out "$OUT/alice_pkcs1.der" 2>/dev/null
$O pkcs8 -topk8 -nocrypt -in bob.key -outform DER -out "$OUT/bob_pkcs8.der"
printf 'not a key file\n' > "$OUT/kf_text.p12"
