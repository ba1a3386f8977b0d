// An RSA key made by OpenSSL for the tests that use RSA through the
// provider table: its numbers, its PKCS#1 blobs and PEM files for the
// openssl tool.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace cctest {

struct OpenSslRsa {
  EVP_PKEY* pkey = nullptr;
  Bytes n, e, d;
  Bytes privateBlob;  // PKCS#1 RSAPrivateKey
  Bytes publicBlob;   // PKCS#1 RSAPublicKey

  explicit OpenSslRsa(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits));
    EXPECT_EQ(1, EVP_PKEY_generate(ctx, &pkey));
    EVP_PKEY_CTX_free(ctx);
    n = Component(OSSL_PKEY_PARAM_RSA_N);
    e = Component(OSSL_PKEY_PARAM_RSA_E);
    d = Component(OSSL_PKEY_PARAM_RSA_D, n.size());
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(pkey, &der);
    privateBlob.assign(der, der + length);
    OPENSSL_free(der);
    der = nullptr;
    length = i2d_PublicKey(pkey, &der);
    publicBlob.assign(der, der + length);
    OPENSSL_free(der);
  }
  ~OpenSslRsa() { EVP_PKEY_free(pkey); }
  OpenSslRsa(const OpenSslRsa&) = delete;
  OpenSslRsa& operator=(const OpenSslRsa&) = delete;

  // Big-endian bytes, left-padded to width when given.
  Bytes Component(const char* name, size_t width = 0) const {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn));
    const size_t size = width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn));
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    BN_clear_free(bn);
    return out;
  }

  void WritePrivatePem(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(1, PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr));
    fclose(f);
  }
  void WritePublicPem(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(1, PEM_write_PUBKEY(f, pkey));
    fclose(f);
  }
};

}  // namespace cctest
