// A red-black tree whose nodes are loaded lazily from a store through
// callbacks, and whose changed links are written back through a callback at
// the end of every insertion and deletion. Every node id is loaded at most
// once per tree, so a stored tree that loops is an error, not an endless walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/wqresult.h"

namespace cfengine {

// A prefix of a key that orders as the full compare does as far as it goes:
// a lower hint sorts first, equal hints leave it to compare. A search then
// reads the key itself only near its end.
struct TreeHint {
  uint64_t high = 0;
  uint64_t low = 0;
};

struct TreeNode {
  TreeHint hint;
  TreeNode* child[2] = {nullptr, nullptr};  // nullptr: not loaded yet
  const void* key = nullptr;
  uint32_t id = 0;
  uint32_t childId[2] = {0, 0};
  int red = 0;
  TreeNode* parent = nullptr;
  TreeNode* dirtyNext = nullptr;
  bool dirty = false;
};

// Node ids in use: a bit per id for the ids a directory of usual size has
// (a large tree loads tens of thousands, and a hash set spends tens of bytes
// on each), a set for the rest, since an id read from a damaged file may be
// anything.
class IdSet {
 public:
  bool Has(uint32_t id) const {
    return id < kBitLimit ? id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64) & 1) != 0 : rest_.count(id) != 0;
  }
  // Throws std::bad_alloc.
  void Insert(uint32_t id) {
    if (id >= kBitLimit) {
      rest_.insert(id);
      return;
    }
    if (id / 64 >= bits_.size()) {
      bits_.resize(std::min<size_t>(kBitLimit / 64, std::max<size_t>(id / 64 + 1, bits_.size() * 2)));
    }
    bits_[id / 64] |= uint64_t{1} << (id % 64);
  }
  void Erase(uint32_t id) {
    if (id >= kBitLimit) {
      rest_.erase(id);
    } else if (id / 64 < bits_.size()) {
      bits_[id / 64] &= ~(uint64_t{1} << (id % 64));
    }
  }
  void Clear() {
    bits_.clear();
    rest_.clear();
  }

 private:
  static constexpr uint32_t kBitLimit = 1u << 22;  // 512 KiB of bits at most
  std::vector<uint64_t> bits_;
  std::unordered_set<uint32_t> rest_;
};

struct TreeOps {
  // Sign of (key stored in the node) - (key sought).
  int (*compare)(void* user, const void* nodeKey, const void* sought);
  HRESULT (*load)(void* user, uint32_t id, uint32_t* left, uint32_t* right, int* red, const void** key);
  HRESULT (*store)(void* user, uint32_t id, uint32_t left, uint32_t right, int red);
  // Optional, both or neither: the hints of a node's key and of a sought key.
  void (*nodeHint)(void* user, const void* nodeKey, TreeHint* out);
  void (*soughtHint)(const void* sought, TreeHint* out);
};

struct Tree {
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  TreeNode header;  // child[0] is the root
  TreeNode nil;
  TreeOps ops = {};
  void* user = nullptr;
  uint32_t nilId = 0;
  TreeNode* dirtyHead = nullptr;
  IdSet loaded;
  // The node a search last ended at: a name is often sought again at once.
  TreeNode* lastFound = nullptr;
  // Nodes are cut from chunks of their own, so a descent through a large
  // tree crosses few pages; a freed node waits in spare (linked through
  // parent) for the next one made.
  std::vector<std::unique_ptr<TreeNode[]>> chunks;
  size_t chunkSize = 0;
  size_t chunkUsed = 0;
  TreeNode* spare = nullptr;
};

void TreeCreate(Tree* t, const TreeOps& ops, void* user, uint32_t nilId);
// Sets the root id of an empty tree; ids in reserved may never appear as
// nodes (the owner's own entry).
HRESULT TreeSetRoot(Tree* t, uint32_t rootId);
void TreeReserve(Tree* t, uint32_t id);
HRESULT TreeFind(Tree* t, const void* key, TreeNode** out);
// nodeKey is what the node keeps; key is the form compare seeks.
HRESULT TreeInsert(Tree* t, uint32_t id, const void* nodeKey, const void* key);
HRESULT TreeDelete(Tree* t, const void* key);
// First, last, next and previous in key order; E_NOTFOUND past the end.
HRESULT TreeFirst(Tree* t, TreeNode** out);
HRESULT TreeLast(Tree* t, TreeNode** out);
HRESULT TreeNext(Tree* t, TreeNode* n, TreeNode** out);
HRESULT TreePrevious(Tree* t, TreeNode* n, TreeNode** out);
void TreeFree(Tree* t);

}  // namespace cfengine
