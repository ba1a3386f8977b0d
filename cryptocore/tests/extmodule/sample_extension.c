/* A crypto-extension module for the tests: a toy 16-byte block cipher and
 * a toy generator behind the two exported tables, plus counters and failure
 * switches the tests read and set. Neither algorithm is secure; they only
 * have to be deterministic and invertible. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Keeps the marked functions visible to dlsym even when the library is built with hidden
   visibility by default. */
#define EXPORT __attribute__((visibility("default")))

typedef uint32_t Result; /* 0 ok, 1 memory, 2 argument, 3 key length */

/* The host reads this table through its own declaration, so the order and types of the fields are
   a binary contract. A swapped pair would still compile and call the wrong function. */
struct CipherTable {
  uint64_t size;
  Result (*checkKeyLength)(uint32_t);
  uint32_t (*blockSize)(void);
  Result (*createKey)(uint32_t, void**);
  void (*freeKey)(void*);
  Result (*setKeyValue)(void*, const uint8_t*, uint32_t);
  Result (*encryptBlock)(void*, const uint8_t*, uint8_t*);
  Result (*decryptBlock)(void*, const uint8_t*, uint8_t*);
};

/* Unlike createKey, instantiate returns the instance itself, so NULL is its one way to report
   failure and no reason goes with it. */
struct GeneratorTable {
  uint64_t size;
  void* (*instantiate)(const uint8_t*, uint32_t, const uint8_t*, uint32_t);
  void (*uninstantiate)(void*);
  Result (*reseed)(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
  Result (*generate)(void*, const uint8_t*, uint32_t, uint32_t, uint8_t*);
};

/* Copied whole to the test, which declares the same layout separately. A change to either one has
   to be made in both. */
struct SampleStats {
  uint32_t keysCreated, keysFreed, instantiates, uninstantiates, reseeds, generates;
  uint32_t instantiateEntropyLength, instantiatePersonalizationLength;
  uint32_t reseedEntropyLength, reseedAdditionalLength;
  uint8_t personalization[64];
  uint8_t reseedAdditional[64];
};

/* The tests pass these values as plain integers, so renumbering them would silently change what a
   test provokes. */
enum { FAIL_NONE = 0, FAIL_INSTANTIATE = 1, FAIL_GENERATE = 2, FAIL_SET_KEY = 3 };

/* One set of counters and one switch serve all keys and instances. They are updated without
   locking, so exact counts need calls from one thread at a time. */
static struct SampleStats g_stats;
static int g_failure;

EXPORT void SampleExt_GetStats(struct SampleStats* out) { *out = g_stats; }
EXPORT void SampleExt_Reset(void) {
  memset(&g_stats, 0, sizeof(g_stats));
  g_failure = FAIL_NONE;
}
EXPORT void SampleExt_SetFailure(int failure) { g_failure = failure; }

/* ---- cipher ------------------------------------------------------------ */

struct Key {
  uint32_t length;
  /* Stays 0 until SetKeyValue succeeds. Encrypt and Decrypt refuse a key that was created but has
     no value yet. */
  int set;
  uint8_t bytes[32];
};

/* Invertible modulo 256 because 5 is odd. For example 2 becomes 2 * 5 + 3 = 13. */
static uint8_t Forward(uint8_t b) { return (uint8_t)(b * 5u + 3u); }
/* 205 undoes the factor 5, since 5 * 205 = 1025 = 4 * 256 + 1. For 13 this gives 10 * 205 = 2050,
   which is 2 modulo 256. The inner cast wraps a difference below zero, so 1 - 3 becomes 254. */
static uint8_t Backward(uint8_t b) { return (uint8_t)((uint8_t)(b - 3u) * 205u); }

static Result CheckKeyLength(uint32_t length) { return length == 16 || length == 32 ? 0 : 3; }
static uint32_t BlockSize(void) { return 16; }

/* Writes *key on success alone, so a refused call leaves the caller's pointer as it was. The
   zeroed allocation is what starts the key off as not set. */
static Result CreateKey(uint32_t length, void** key) {
  if (key == NULL) return 2;
  if (CheckKeyLength(length) != 0) return 3;
  struct Key* k = calloc(1, sizeof(*k));
  if (k == NULL) return 1;
  k->length = length;
  *key = k;
  g_stats.keysCreated++;
  return 0;
}

static void FreeKey(void* key) {
  if (key == NULL) return;
  /* Wipes the key bytes while the block is still owned. Freeing NULL returns earlier and is not
     counted. */
  memset(key, 0, sizeof(struct Key));
  free(key);
  g_stats.keysFreed++;
}

static Result SetKeyValue(void* key, const uint8_t* bytes, uint32_t length) {
  struct Key* k = key;
  /* Tested before the arguments, so the switch gives result 1 whatever is passed. */
  if (g_failure == FAIL_SET_KEY) return 1;
  /* The length has to equal the one given to CreateKey. As that was 16 or 32, the copy below stays
     inside the 32-byte array. */
  if (k == NULL || bytes == NULL || length != k->length) return 2;
  memcpy(k->bytes, bytes, length);
  k->set = 1;
  return 0;
}

static Result Encrypt(void* key, const uint8_t* in, uint8_t* out) {
  const struct Key* k = key;
  if (k == NULL || !k->set || in == NULL || out == NULL) return 2;
  uint8_t x[16];
  memcpy(x, in, 16);
  for (uint32_t r = 0; r < 4; ++r) {
    uint8_t y[16];
    /* Each byte is mixed with a key byte, mapped by Forward and moved one place on. With a 16-byte
       key, r = 1 and i = 15 use key byte 0 and land in y[0]. The second array is needed because
       the move would overwrite bytes not yet read. */
    for (uint32_t i = 0; i < 16; ++i) y[(i + 1) % 16] = Forward((uint8_t)(x[i] ^ k->bytes[(i + r) % k->length]));
    memcpy(x, y, 16);
  }
  memcpy(out, x, 16);
  return 0;
}

static Result Decrypt(void* key, const uint8_t* in, uint8_t* out) {
  const struct Key* k = key;
  if (k == NULL || !k->set || in == NULL || out == NULL) return 2;
  uint8_t x[16];
  memcpy(x, in, 16);
  /* The test comes before the decrement, so r runs 3, 2, 1, 0, the reverse of Encrypt. */
  for (uint32_t r = 4; r-- > 0;) {
    uint8_t y[16];
    /* Undoes one round backwards: fetch the byte from its moved place, apply Backward, then remove
       the key byte. The key index has to be the same as in Encrypt. */
    for (uint32_t i = 0; i < 16; ++i) y[i] = (uint8_t)(Backward(x[(i + 1) % 16]) ^ k->bytes[(i + r) % k->length]);
    memcpy(x, y, 16);
  }
  memcpy(out, x, 16);
  return 0;
}

/* Variants for hosts that must ignore a table: SAMPLE_CIPHER_SIZE declares
 * another size, SAMPLE_NO_CIPHER leaves the cipher entry point out. */
#ifndef SAMPLE_CIPHER_SIZE
#define SAMPLE_CIPHER_SIZE sizeof(struct CipherTable)
#endif

/* A build that overrides the size changes the declared number alone. All seven pointers stay
   filled in. */
static const struct CipherTable kCipher = {SAMPLE_CIPHER_SIZE, CheckKeyLength, BlockSize, CreateKey,
                                           FreeKey, SetKeyValue, Encrypt, Decrypt};

/* ---- generator --------------------------------------------------------- */

struct Instance {
  uint64_t s[4];
};

/* Spreads the bytes over the four words in turn, so byte 5 goes into s[1]. Adding the index makes
   even zero bytes change the state. With length 0 the data pointer is not touched and may be null. */
static void Absorb(struct Instance* g, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint64_t* w = &g->s[i % 4];
    *w = (*w ^ data[i]) * 0x100000001b3ull + (uint64_t)i;
  }
}

static uint64_t Next(struct Instance* g) {
  /* Has to be computed before the words shift down, because it needs the old s[0]. */
  uint64_t x = g->s[0] ^ (g->s[1] << 7) ^ (g->s[3] >> 11);
  g->s[0] = g->s[1];
  g->s[1] = g->s[2];
  g->s[2] = g->s[3];
  /* The constant keeps the generator from sticking at zero: an all-zero state gives x = 0 but
     still stores a nonzero word. */
  g->s[3] = x ^ (x >> 29) ^ 0x9e3779b97f4a7c15ull;
  return g->s[3] * 0x2545f4914f6cdd1dull;
}

static void* Instantiate(const uint8_t* entropy, uint32_t entropyLength, const uint8_t* personalization,
                         uint32_t personalizationLength) {
  if (g_failure == FAIL_INSTANTIATE) return NULL;
  struct Instance* g = calloc(1, sizeof(*g));
  if (g == NULL) return NULL;
  g->s[0] = 1;
  Absorb(g, entropy, entropyLength);
  Absorb(g, personalization, personalizationLength);
  g_stats.instantiates++;
  g_stats.instantiateEntropyLength = entropyLength;
  g_stats.instantiatePersonalizationLength = personalizationLength;
  /* A null pointer may come with length 0, so the copy is skipped then. Longer input is cut to the
     64 bytes of the record, while the full length is kept above. */
  if (personalizationLength != 0) {
    memcpy(g_stats.personalization, personalization,
           personalizationLength < sizeof(g_stats.personalization) ? personalizationLength
                                                                   : sizeof(g_stats.personalization));
  }
  return g;
}

static void Uninstantiate(void* instance) {
  if (instance == NULL) return;
  memset(instance, 0, sizeof(struct Instance));
  free(instance);
  g_stats.uninstantiates++;
}

static Result Reseed(void* instance, const uint8_t* entropy, uint32_t entropyLength, const uint8_t* additional,
                     uint32_t additionalLength) {
  if (instance == NULL) return 2;
  /* Mixes into the existing state and does not replace it, so output after a reseed depends on the
     instantiation too. */
  Absorb(instance, entropy, entropyLength);
  Absorb(instance, additional, additionalLength);
  g_stats.reseeds++;
  g_stats.reseedEntropyLength = entropyLength;
  g_stats.reseedAdditionalLength = additionalLength;
  if (additionalLength != 0) {
    memcpy(g_stats.reseedAdditional, additional,
           additionalLength < sizeof(g_stats.reseedAdditional) ? additionalLength : sizeof(g_stats.reseedAdditional));
  }
  return 0;
}

static Result Generate(void* instance, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                       uint8_t* out) {
  /* A null output is accepted when no bytes are asked for. */
  if (g_failure == FAIL_GENERATE || instance == NULL || (out == NULL && count != 0)) return 2;
  Absorb(instance, additional, additionalLength);
  for (uint32_t i = 0; i < count; i += 8) {
    uint64_t v = Next(instance);
    /* Takes the low byte of each word first and cuts the last word short. A count of 20 uses three
       words, with 4 bytes from the third. */
    for (uint32_t j = 0; j < 8 && i + j < count; ++j) out[i + j] = (uint8_t)(v >> (8 * j));
  }
  g_stats.generates++;
  return 0;
}

static const struct GeneratorTable kGenerator = {sizeof(struct GeneratorTable), Instantiate, Uninstantiate, Reseed,
                                                 Generate};

#ifndef SAMPLE_NO_CIPHER
/* Returns a pointer to a static table, so the caller must not free it and may use it as long as
   the library is loaded. */
EXPORT const struct CipherTable* CryExt_GetFunctionList(uint32_t reserved) {
  (void)reserved;
  return &kCipher;
}
#else
/* Keeps the table and its functions referenced in a build that leaves out the cipher entry point. */
const struct CipherTable* SampleExt_UnexportedCipher(void) { return &kCipher; }
#endif

EXPORT const struct GeneratorTable* CryExt_GetFunctionList_RND(uint32_t reserved) {
  (void)reserved;
  return &kGenerator;
}
