// Whether a server's reply repeats a secret of the request, in whatever form
// the echo took on its way: a refusal that quotes the request must not put
// a token into a diagnostic file.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/text_util.h"

namespace wqweb {

using SecretList = std::vector<SecretString>;

// Adds the UTF-8 text of n wide characters; an empty text adds nothing.
void AddSecret(SecretList* list, const wchar_t* text, size_t n);
inline void AddSecret(SecretList* list, const SecretWString& text) { AddSecret(list, text.data(), text.size()); }

// An object that holds secrets a server may echo: the web-authentication
// objects of this library.
class CSecretHolder {
 public:
  virtual ~CSecretHolder() = default;
  virtual void ListSecrets(SecretList* out) const = 0;
};

// True when the body holds one of the secrets as it is or after any number
// of rounds of percent-, backslash- (\uHHHH, \xHH, JSON) or HTML-unescaping,
// with blanks and line breaks anywhere, or in hexadecimal (either case),
// base64 or base64url at any alignment. Each round is linear in the body.
bool EchoesSecret(const uint8_t* body, size_t length, const SecretList& secrets);

// The line "Server has returned the following error : <excerpt>" for a
// refused request, or, when the body echoes a secret, only its length and
// the status. Nothing while the diagnostic trace is closed.
void TraceErrorReply(const uint8_t* body, uint32_t length, uint32_t status, const SecretList& secrets);

// For a refused request that carried a secret (a credential header, a
// token, client secret or verifier in its body, a link the server handed
// out): the line "Server has returned an error of <length> bytes with
// status <status>". No text of the body in any shape: a secret may come
// back cut, turned or spelled in ways no search can list.
void TraceSignedErrorReply(uint32_t length, uint32_t status);

}  // namespace wqweb
