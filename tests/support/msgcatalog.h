// Message catalogues for tests: builds one from gencat source text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vyrtest {

// Writes source (gencat syntax) next to the catalogue and runs gencat; returns
// the path of the built catalogue, or "" after a test failure.
std::string BuildCatalogue(const std::string& folder, const std::string& name,
                           const std::string& source);

// The catalogue that the build made from the repository's English source.
std::string BuiltEnglishCatalogue();

// The texts of a catalogue source by resource id ((set << 16) | number),
// escapes resolved; a line that is no message fails the test.
std::map<uint32_t, std::string> ParseCatalogueSource(const std::string& path);

// The English text of a result code, from the catalogue source ("" when it
// has none).
std::string TextOfCode(uint32_t code);

// The English text of a resource id, from the catalogue source ("" when it
// has none).
std::string TextOfId(uint32_t id);

}  // namespace vyrtest
