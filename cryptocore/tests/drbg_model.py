#!/usr/bin/python3
"""Independent model of the SP 800-90A generators (Hash_DRBG, HMAC_DRBG,
CTR_DRBG with and without the derivation function), written from the
standard with hashlib, hmac and the `cryptography` package's AES.

    drbg_model.py check     checks the model against the CAVP subset in
                            data/drbg/*.rsp
    drbg_model.py vectors   prints the start-up known-answer vectors of the
                            generators whose values are ours to choose

The printed vectors are committed in cryptocore/random/generator_vectors.cpp.
"""
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))


def add(a, b, n):
    return ((int.from_bytes(a, "big") + int.from_bytes(b, "big")) % (1 << (8 * n))).to_bytes(n, "big")


class HashDrbg:
    def __init__(self, name, entropy, nonce, pers):
        self.h = lambda d: hashlib.new(name, d).digest()
        self.outlen = hashlib.new(name).digest_size
        self.seedlen = 55 if self.outlen <= 32 else 111
        self.v = self.df(entropy + nonce + pers)
        self.c = self.df(b"\x00" + self.v)
        self.counter = 1

    def df(self, data):
        out = b""
        i = 1
        while len(out) < self.seedlen:
            out += self.h(bytes([i]) + (self.seedlen * 8).to_bytes(4, "big") + data)
            i += 1
        return out[: self.seedlen]

    def reseed(self, entropy, add_in):
        self.v = self.df(b"\x01" + self.v + entropy + add_in)
        self.c = self.df(b"\x00" + self.v)
        self.counter = 1

    def generate(self, n, add_in):
        if add_in:
            self.v = add(self.v, self.h(b"\x02" + self.v + add_in), self.seedlen)
        data, out = self.v, b""
        while len(out) < n:
            out += self.h(data)
            data = add(data, b"\x01", self.seedlen)
        hh = self.h(b"\x03" + self.v)
        self.v = add(add(add(self.v, hh, self.seedlen), self.c, self.seedlen),
                     self.counter.to_bytes(4, "big"), self.seedlen)
        self.counter += 1
        return out[:n]


class HmacDrbg:
    def __init__(self, name, entropy, nonce, pers):
        self.name = name
        n = hashlib.new(name).digest_size
        self.k, self.v = b"\x00" * n, b"\x01" * n
        self.update(entropy + nonce + pers)

    def mac(self, key, data):
        return hmac.new(key, data, self.name).digest()

    def update(self, data):
        self.k = self.mac(self.k, self.v + b"\x00" + data)
        self.v = self.mac(self.k, self.v)
        if data:
            self.k = self.mac(self.k, self.v + b"\x01" + data)
            self.v = self.mac(self.k, self.v)

    def reseed(self, entropy, add_in):
        self.update(entropy + add_in)

    def generate(self, n, add_in):
        if add_in:
            self.update(add_in)
        out = b""
        while len(out) < n:
            self.v = self.mac(self.k, self.v)
            out += self.v
        self.update(add_in)
        return out[:n]


def aes(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


class CtrDrbg:
    def __init__(self, keylen, use_df, entropy, nonce, pers):
        self.keylen, self.df_on = keylen, use_df
        self.seedlen = keylen + 16
        if use_df:
            seed = self.df(entropy + nonce + pers)
        else:
            seed = bytes(a ^ b for a, b in zip(entropy, pers.ljust(self.seedlen, b"\x00")))
        self.k, self.v = b"\x00" * keylen, b"\x00" * 16
        self.update(seed)

    def inc(self):
        self.v = add(self.v, b"\x01", 16)

    def update(self, provided):
        temp = b""
        while len(temp) < self.seedlen:
            self.inc()
            temp += aes(self.k, self.v)
        temp = bytes(a ^ b for a, b in zip(temp[: self.seedlen], provided))
        self.k, self.v = temp[: self.keylen], temp[self.keylen:]

    def df(self, data):
        s = len(data).to_bytes(4, "big") + self.seedlen.to_bytes(4, "big") + data + b"\x80"
        s += b"\x00" * (-len(s) % 16)
        k = bytes(range(self.keylen))
        temp, i = b"", 0
        while len(temp) < self.seedlen:
            chain = b"\x00" * 16
            block = i.to_bytes(4, "big") + b"\x00" * 12 + s
            for j in range(0, len(block), 16):
                chain = aes(k, bytes(a ^ b for a, b in zip(chain, block[j:j + 16])))
            temp += chain
            i += 1
        k, x = temp[: self.keylen], temp[self.keylen:self.seedlen]
        out = b""
        while len(out) < self.seedlen:
            x = aes(k, x)
            out += x
        return out[: self.seedlen]

    def fit(self, data):
        if self.df_on:
            return self.df(data)
        return data.ljust(self.seedlen, b"\x00")[: self.seedlen]

    def reseed(self, entropy, add_in):
        if self.df_on:
            seed = self.df(entropy + add_in)
        else:
            seed = bytes(a ^ b for a, b in zip(entropy, add_in.ljust(self.seedlen, b"\x00")))
        self.update(seed)

    def generate(self, n, add_in):
        add_in = self.fit(add_in) if add_in else b"\x00" * self.seedlen
        if any(add_in):
            self.update(add_in)
        out = b""
        while len(out) < n:
            self.inc()
            out += aes(self.k, self.v)
        self.update(add_in)
        return out[:n]


HASH_NAMES = {"SHA-1": "sha1", "SHA-256": "sha256", "SHA-512": "sha512"}


def parse_rsp(path):
    section, record, records = {}, None, []
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                if record is not None:
                    records.append((dict(section), record))
                    record = None
                if "=" in line:
                    k, v = line[1:-1].split("=", 1)
                    section[k.strip()] = v.strip()
                else:
                    section = {"name": line[1:-1]}
                continue
            k, v = [x.strip() for x in line.split("=", 1)]
            if k == "COUNT":
                if record is not None:
                    records.append((dict(section), record))
                record = []
            record.append((k, v.encode() if k == "COUNT" else bytes.fromhex(v)))
    if record is not None:
        records.append((dict(section), record))
    return records


def run_record(make, fields):
    values = {}
    for k, v in fields:
        values.setdefault(k, []).append(v)
    drbg = make(values["EntropyInput"][0], values.get("Nonce", [b""])[0],
                values.get("PersonalizationString", [b""])[0])
    want = values["ReturnedBits"][0]
    adds = values.get("AdditionalInput", [b"", b""])
    if "EntropyInputReseed" in values:
        drbg.reseed(values["EntropyInputReseed"][0], values.get("AdditionalInputReseed", [b""])[0])
    if "EntropyInputPR" in values:
        for i in range(2):
            drbg.reseed(values["EntropyInputPR"][i], adds[i])
            got = drbg.generate(len(want), b"")
    else:
        drbg.generate(len(want), adds[0])
        got = drbg.generate(len(want), adds[1])
    return got == want


def check():
    failures = total = 0
    for name, builder in (("hash_drbg.rsp", lambda s: lambda e, n, p: HashDrbg(HASH_NAMES[s["name"]], e, n, p)),
                          ("hmac_drbg.rsp", lambda s: lambda e, n, p: HmacDrbg(HASH_NAMES[s["name"]], e, n, p)),
                          ("ctr_drbg.rsp", lambda s: lambda e, n, p: CtrDrbg(
                              int(s["name"][4:7]) // 8, s["name"].endswith("use df"), e, n, p))):
        for section, fields in parse_rsp(os.path.join(HERE, "data", "drbg", name)):
            total += 1
            if not run_record(builder(section), fields):
                failures += 1
                print("FAIL", name, section["name"], dict(fields)["COUNT"].decode())
    print(f"{total - failures}/{total} records pass")
    return failures == 0


def derived(label, n):
    out, i = b"", 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}".encode()).digest()
        i += 1
    return out[:n]


def vectors():
    makers = {
        "HMAC_SHA256": (lambda e, n, p: HmacDrbg("sha256", e, n, p), 128),
        "HMAC_SHA512": (lambda e, n, p: HmacDrbg("sha512", e, n, p), 256),
        "CTR_AES256_DF": (lambda e, n, p: CtrDrbg(32, True, e, n, p), 64),
    }
    for name, (make, outlen) in makers.items():
        for index in (1, 2):
            tag = f"start-up vector {name} {index}"
            e, n, p = derived(tag + " entropy", 32), derived(tag + " nonce", 16), derived(tag + " personalization", 32)
            re, ra = derived(tag + " reseed entropy", 32), derived(tag + " reseed additional", 32)
            a1, a2 = derived(tag + " additional 1", 32), derived(tag + " additional 2", 32)
            d = make(e, n, p)
            d.reseed(re, ra)
            d.generate(outlen, a1)
            out = d.generate(outlen, a2)
            print(f"// {name} #{index}")
            for field, value in (("entropy", e), ("nonce", n), ("personalization", p), ("reseedEntropy", re),
                                 ("reseedAdditional", ra), ("additional1", a1), ("additional2", a2),
                                 ("expected", out)):
                print(f"{field} = {value.hex()}")


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("check", "vectors"):
        sys.exit(__doc__)
    if sys.argv[1] == "check":
        sys.exit(0 if check() else 1)
    if not check():
        sys.exit("the model does not reproduce the CAVP subset")
    vectors()
