// Trace sinks that objects hold for their diagnostic messages.
#pragma once

#include <cwchar>

// Base sink: messages sent here go nowhere unless a subclass prints them.
// The formats are wide printf formats (%u, %hs for narrow texts, %ls).
class CWQOut {
 public:
  virtual ~CWQOut() {}
  virtual void Message(const wchar_t* format, ...) {}
  virtual void Output(const wchar_t* format, ...) {}
};

// The sink the certificate, key-file and key objects embed and hand to
// their ASN.1 objects: it discards every message.
class CWQOut_Traces : public CWQOut {
 public:
  ~CWQOut_Traces() override {}
  void Message(const wchar_t* format, ...) override {}
  void Output(const wchar_t* format, ...) override {}
};
