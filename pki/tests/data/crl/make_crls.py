"""CRLs that `openssl ca` cannot make, written with python3 cryptography:
crl_entry_issuer.der (indirect CRL whose entries name other issuers through
the certificateIssuer extension), crl_idp_false.der (issuing distribution
point with indirectCRL FALSE) and crl_country_only.der (an issuer Name with
only countryName)."""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import NameOID

out = sys.argv[1]
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
now = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


def name(**attrs):
    oids = {"C": NameOID.COUNTRY_NAME, "O": NameOID.ORGANIZATION_NAME, "CN": NameOID.COMMON_NAME}
    return x509.Name([x509.NameAttribute(oids[k], v) for k, v in attrs.items()])


def entry(serial, issuer=None):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
    if issuer is not None:
        b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(issuer)]), critical=True)
    return b.build()


def write(fname, issuer, entries, idp=None):
    b = x509.CertificateRevocationListBuilder().issuer_name(issuer).last_update(now)
    b = b.next_update(now + datetime.timedelta(days=30))
    for e in entries:
        b = b.add_revoked_certificate(e)
    if idp is not None:
        b = b.add_extension(idp, critical=True)
    crl = b.sign(key, hashes.SHA256())
    with open(f"{out}/{fname}", "wb") as f:
        f.write(crl.public_bytes(Encoding.DER))


crl_issuer = name(O="Korvo Test", CN="Indirect CRL Issuer")
other = name(O="Korvo Test", CN="Other CA")
indirect = x509.IssuingDistributionPoint(
    full_name=[x509.UniformResourceIdentifier("http://crl.example.test/indirect.crl")],
    relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=False,
    only_some_reasons=None, indirect_crl=True, only_contains_attribute_certs=False)
# Serial 5 by the CRL issuer, 7 by the other CA, 9 follows 7 and so is the
# other CA's too, 11 names the CRL issuer again.
write("crl_entry_issuer.der", crl_issuer,
      [entry(5), entry(7, other), entry(9), entry(11, crl_issuer)], indirect)
with open(f"{out}/crl_entry_issuer_other.der", "wb") as f:
    f.write(other.public_bytes())
with open(f"{out}/crl_entry_issuer_self.der", "wb") as f:
    f.write(crl_issuer.public_bytes())

not_indirect = x509.IssuingDistributionPoint(
    full_name=None, relative_name=None, only_contains_user_certs=True, only_contains_ca_certs=False,
    only_some_reasons=None, indirect_crl=False, only_contains_attribute_certs=False)
write("crl_idp_false.der", name(C="DE", O="Korvo Test"), [entry(3)], not_indirect)
write("crl_country_only.der", name(C="DE"), [])
