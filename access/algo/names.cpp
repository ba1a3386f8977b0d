// Display names of the algorithm and hash ids: message numbers of catalogue
// set 11.
#include <cstdlib>
#include <cwchar>

#include "access/wqaccalg.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Goes into the upper 16 bits of a message number, above the row's own number: message 6 is loaded
// as 0xB0006.
constexpr uint32_t kNameSet = 0xB;
// Both fallback numbers are absent from the tables below, so an unknown id never shows the name of
// a known one.
constexpr uint32_t kUnknownAlgorithm = 99;
constexpr uint32_t kUnknownHash = 134;

struct NameRow {
  uint16_t id;
  uint16_t message;
};

// Message numbers don't follow the order of the ids (298 gives 129, 299 gives 128), so a new row
// needs its own number and can't be derived from its neighbour.
constexpr NameRow kAlgorithmNames[] = {
    {1, 6}, {2, 55}, {3, 56}, {4, 57}, {5, 58}, {10, 7}, {11, 8}, {12, 9},
    {13, 10}, {20, 11}, {21, 12}, {22, 13}, {23, 14}, {30, 15}, {31, 16}, {32, 17},
    {33, 18}, {41, 19}, {42, 20}, {43, 21}, {51, 22}, {52, 23}, {53, 24}, {100, 25},
    {101, 26}, {102, 27}, {103, 28}, {104, 29}, {107, 51}, {108, 32}, {109, 30}, {110, 34},
    {111, 35}, {112, 36}, {113, 37}, {114, 33}, {120, 38}, {121, 39}, {122, 40}, {123, 41},
    {130, 49}, {140, 42}, {141, 43}, {142, 44}, {143, 45}, {144, 46}, {147, 52}, {148, 47},
    {149, 53}, {150, 48}, {160, 50}, {161, 31}, {162, 54}, {163, 66}, {164, 76}, {165, 86},
    {166, 96}, {200, 59}, {201, 60}, {202, 61}, {203, 62}, {204, 63}, {205, 64}, {206, 67},
    {207, 65}, {208, 68}, {220, 69}, {221, 70}, {222, 71}, {223, 72}, {224, 73}, {225, 74},
    {226, 77}, {227, 75}, {228, 78}, {240, 79}, {241, 80}, {242, 81}, {243, 82}, {244, 83},
    {245, 84}, {246, 87}, {247, 85}, {248, 88}, {260, 89}, {261, 90}, {262, 91}, {263, 92},
    {264, 93}, {265, 94}, {266, 97}, {267, 95}, {268, 98}, {270, 100}, {271, 101}, {272, 102},
    {273, 103}, {274, 104}, {275, 105}, {276, 106}, {277, 107}, {278, 109}, {279, 108}, {280, 110},
    {281, 111}, {282, 112}, {283, 113}, {284, 114}, {285, 115}, {286, 116}, {287, 117}, {288, 119},
    {289, 118}, {290, 120}, {291, 121}, {292, 122}, {293, 123}, {294, 124}, {295, 125}, {296, 126},
    {297, 127}, {298, 129}, {299, 128},
};

constexpr NameRow kHashNames[] = {{1, 130}, {2, 131}, {3, 132}, {4, 133}};

// Compares the full 32-bit id, so 65537 does not match row 1. The first matching row wins, and the
// order of rows doesn't matter otherwise.
template <size_t N>
uint32_t Lookup(const NameRow (&rows)[N], uint32_t id, uint32_t fallback) {
  for (const NameRow& row : rows) {
    if (row.id == id) {
      return row.message;
    }
  }
  return fallback;
}

// Copies the loaded text into a WQBstr that the caller owns, then gives the text back. After a
// failure *name is null.
HRESULT LoadName(uint32_t message, WQBstr* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  *name = nullptr;
  wchar_t* text = WQRES_LoadString((kNameSet << 16) | message);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  *name = WQBSTR_Alloc(text);
  WQRES_FreeString(text);
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

uint32_t WQALG_AlgorithmNameMessage(uint32_t id) { return Lookup(kAlgorithmNames, id, kUnknownAlgorithm); }

// Hash id 2 gives 131; an id outside the table, such as 5, gives 134.
uint32_t WQALG_HashNameMessage(uint32_t hashId) { return Lookup(kHashNames, hashId, kUnknownHash); }

// An unknown id is not an error here: the caller gets the text of message 99.
HRESULT WQALG_GetAlgorithmName(uint32_t id, WQBstr* name) { return LoadName(WQALG_AlgorithmNameMessage(id), name); }

HRESULT WQALG_GetHashName(uint32_t hashId, WQBstr* name) { return LoadName(WQALG_HashNameMessage(hashId), name); }
