// Lazily loaded red-black tree. The algorithms are the textbook ones; what is
// particular is that a child is loaded the first time it is followed, and
// that a stored tree is not trusted: a node id met twice ends the operation
// with CF_E_CORRUPT, and a tree stored without balance is kept a search tree.
#include "engine/rbtree.h"

#include <algorithm>
#include <new>

#include "cfstorage/cfformat.h"

namespace cfengine {

namespace {

// Callers go in through the Tree functions at the end. Each descends from header, whose left child
// is the root, and Child swaps an unloaded null link for a node from ops.load or for the shared
// nil node. Link and the recolouring steps put changed nodes on the dirty list, which insertion
// and deletion hand to ops.store before they return. TreeCreate must run before anything else,
// since it makes nil point to itself and sets the callbacks.
bool IsNil(const Tree* t, const TreeNode* n) { return n == &t->nil; }

TreeHint SoughtHint(const Tree* t, const void* key) {
  TreeHint h;
  if (t->ops.soughtHint != nullptr) {
    t->ops.soughtHint(key, &h);
  }
  return h;
}

// Without the hint callbacks both hints stay zero, so Compare finds them equal and each step falls
// through to ops.compare.
void SetNodeHint(const Tree* t, TreeNode* n) {
  if (t->ops.nodeHint != nullptr) {
    t->ops.nodeHint(t->user, n->key, &n->hint);
  }
}

// Sign of (node's key) - (sought key); the hints settle most steps without
// touching the key.
int Compare(const Tree* t, const TreeNode* n, const TreeHint& sought, const void* key) {
  if (n->hint.high != sought.high) {
    return n->hint.high < sought.high ? -1 : 1;
  }
  if (n->hint.low != sought.low) {
    return n->hint.low < sought.low ? -1 : 1;
  }
  return t->ops.compare(t->user, n->key, key);
}

// A descent through a tree larger than the cache would wait for each node
// in turn: the nodes two levels below n are asked for before n is compared,
// so the wait for the next one overlaps the last.
inline void AskBelow(const TreeNode* n) {
  for (const TreeNode* c : n->child) {
    if (c != nullptr) {
      __builtin_prefetch(c->child[0]);
      __builtin_prefetch(c->child[1]);
    }
  }
}

// The dirty flag keeps a node from being listed twice, which would tie the list into a loop. nil
// is shared by all leaves and has no stored form, so it stays off the list.
void MarkDirty(Tree* t, TreeNode* n) {
  if (IsNil(t, n) || n->dirty) {
    return;
  }
  n->dirty = true;
  n->dirtyNext = t->dirtyHead;
  t->dirtyHead = n;
}

// Walks the singly linked list through the address of each link, so the head needs no special
// case.
void Unmark(Tree* t, TreeNode* n) {
  if (!n->dirty) {
    return;
  }
  for (TreeNode** p = &t->dirtyHead; *p != nullptr; p = &(*p)->dirtyNext) {
    if (*p == n) {
      *p = n->dirtyNext;
      break;
    }
  }
  n->dirty = false;
  n->dirtyNext = nullptr;
}

HRESULT WriteBack(Tree* t) {
  while (t->dirtyHead != nullptr) {
    TreeNode* n = t->dirtyHead;
    HRESULT hr = t->ops.store(t->user, n->id, n->childId[0], n->childId[1], n->red);
    if (FAILED(hr)) {
      return hr;  // the rest stays dirty for the next write-back
    }
    // A node leaves the list only after its store succeeded, so a failure leaves this node and
    // those behind it listed.
    t->dirtyHead = n->dirtyNext;
    n->dirty = false;
    n->dirtyNext = nullptr;
  }
  return S_OK;
}

TreeNode* TakeNode(Tree* t) {
  if (t->spare != nullptr) {
    // Spare nodes are chained through parent, so that link is read before the reset wipes it.
    TreeNode* n = t->spare;
    t->spare = n->parent;
    *n = TreeNode();
    return n;
  }
  if (t->chunks.empty() || t->chunkUsed == t->chunkSize) {
    // Chunks hold 32 nodes, then 64, 128 and so on up to 4096. A full chunk is never regrown, so
    // node pointers stay valid until TreeFree.
    const size_t size = t->chunks.empty() ? 32 : std::min<size_t>(t->chunkSize * 2, 4096);
    TreeNode* chunk = new (std::nothrow) TreeNode[size];
    if (chunk == nullptr) {
      return nullptr;
    }
    try {
      // The vector may fail to grow, and until it has taken the chunk nobody else owns it, hence
      // the delete in the handler.
      t->chunks.emplace_back(chunk);
    } catch (...) {
      delete[] chunk;
      return nullptr;
    }
    t->chunkSize = size;
    t->chunkUsed = 0;
  }
  return &t->chunks.back()[t->chunkUsed++];
}

void GiveBack(Tree* t, TreeNode* n) {
  n->parent = t->spare;
  t->spare = n;
}

HRESULT NewNode(Tree* t, uint32_t id, TreeNode** out) {
  // An id already in the set is either a live node or reserved. This check is what stops a stored
  // tree that loops back on itself.
  if (t->loaded.Has(id)) {
    return CF_E_CORRUPT;
  }
  TreeNode* n = TakeNode(t);
  if (n == nullptr) {
    return E_OUTOFMEMORY;
  }
  try {
    t->loaded.Insert(id);
  } catch (...) {
    GiveBack(t, n);
    return E_OUTOFMEMORY;
  }
  n->id = id;
  n->childId[0] = t->nilId;
  n->childId[1] = t->nilId;
  n->child[0] = &t->nil;
  n->child[1] = &t->nil;
  *out = n;
  return S_OK;
}

// The child on one side, loaded on first use.
HRESULT Child(Tree* t, TreeNode* n, int side, TreeNode** out) {
  // The three states of a link: a node pointer means loaded, &nil means no child, and nullptr
  // means childId still has to be followed.
  if (n->child[side] != nullptr) {
    *out = n->child[side];
    return S_OK;
  }
  uint32_t id = n->childId[side];
  if (id == t->nilId) {
    n->child[side] = &t->nil;
    *out = &t->nil;
    return S_OK;
  }
  TreeNode* c = nullptr;
  HRESULT hr = NewNode(t, id, &c);
  if (FAILED(hr)) {
    return hr;
  }
  int red = 0;
  hr = t->ops.load(t->user, id, &c->childId[0], &c->childId[1], &red, &c->key);
  if (FAILED(hr)) {
    // Gives up the id again, or a later retry of the same link would meet it in the set and report
    // CF_E_CORRUPT.
    t->loaded.Erase(id);
    GiveBack(t, c);
    return hr;
  }
  SetNodeHint(t, c);
  c->red = red;
  // NewNode set both links to nil, which is right for a new leaf. A loaded node may have children,
  // so null makes Child look at the ids just read.
  c->child[0] = nullptr;
  c->child[1] = nullptr;
  c->parent = n;
  n->child[side] = c;
  *out = c;
  return S_OK;
}

// Sets pointer and id together, since WriteBack stores the ids and descents follow the pointers.
// The former child of p on that side is not touched.
void Link(Tree* t, TreeNode* p, int side, TreeNode* c) {
  p->child[side] = c;
  p->childId[side] = c->id;
  c->parent = p;  // also for nil: deletion's fix-up starts from it
  MarkDirty(t, p);
}

int SideOf(Tree* t, TreeNode* p, TreeNode* c) {
  if (p == &t->header) {
    return 0;
  }
  return p->child[0] == c ? 0 : 1;
}

// Rotates x toward dir (0: left rotation, its right child rises).
HRESULT Rotate(Tree* t, TreeNode* x, int dir) {
  TreeNode* y = nullptr;
  // Both nodes that will move are loaded before any link changes, so a failing load leaves the
  // tree as it was.
  HRESULT hr = Child(t, x, !dir, &y);
  if (FAILED(hr)) {
    return hr;
  }
  if (IsNil(t, y)) {
    return CF_E_CORRUPT;
  }
  TreeNode* beta = nullptr;
  hr = Child(t, y, dir, &beta);
  if (FAILED(hr)) {
    return hr;
  }
  TreeNode* p = x->parent;
  // Taken while p still points to x; once y hangs there, SideOf could no longer find x.
  int side = SideOf(t, p, x);
  Link(t, x, !dir, beta);
  Link(t, p, side, y);
  Link(t, y, dir, x);
  MarkDirty(t, x);
  return S_OK;
}

HRESULT Root(Tree* t, TreeNode** out) { return Child(t, &t->header, 0, out); }

HRESULT Extreme(Tree* t, TreeNode* n, int side, TreeNode** out) {
  for (;;) {
    TreeNode* c = nullptr;
    HRESULT hr = Child(t, n, side, &c);
    if (FAILED(hr)) {
      return hr;
    }
    if (IsNil(t, c)) {
      *out = n;
      return S_OK;
    }
    n = c;
  }
}

// In-order neighbour: with a subtree on that side it is the subtree's nearest node, otherwise the
// first ancestor reached from the other side. Reaching header means n was the last one.
HRESULT Step(Tree* t, TreeNode* n, int side, TreeNode** out) {
  TreeNode* c = nullptr;
  HRESULT hr = Child(t, n, side, &c);
  if (FAILED(hr)) {
    return hr;
  }
  if (!IsNil(t, c)) {
    return Extreme(t, c, !side, out);
  }
  TreeNode* p = n->parent;
  while (p != &t->header && p->child[side] == n) {
    n = p;
    p = p->parent;
  }
  if (p == &t->header) {
    return E_NOTFOUND;
  }
  *out = p;
  return S_OK;
}

// Repairs a red node under a red parent, working upwards from z. The root may be left red;
// TreeInsert blackens it.
HRESULT InsertFixup(Tree* t, TreeNode* z) {
  while (z->parent != &t->header && z->parent->red) {
    TreeNode* p = z->parent;
    TreeNode* g = p->parent;
    if (g == &t->header) {
      break;  // a red root: it turns black below
    }
    int side = SideOf(t, g, p);
    TreeNode* u = nullptr;
    HRESULT hr = Child(t, g, !side, &u);
    if (FAILED(hr)) {
      return hr;
    }
    // Red uncle: blackening p and u and reddening g keeps the black count of each path, but g may
    // now clash with its own parent, so the loop goes on from there.
    if (u->red && !IsNil(t, u)) {
      p->red = 0;
      u->red = 0;
      g->red = 1;
      MarkDirty(t, p);
      MarkDirty(t, u);
      MarkDirty(t, g);
      z = g;
      continue;
    }
    // Inner grandchild: inserting 10, 30, 20 gives g=10, p=30, z=20. Rotating 30 to the right
    // lifts 20 above it, which makes the outer case handled next.
    if (z == p->child[!side]) {
      z = p;
      hr = Rotate(t, z, side);
      if (FAILED(hr)) {
        return hr;
      }
      p = z->parent;
    }
    // Outer case: for 10, 20, 30 the parent 20 turns black, 10 turns red, and rotating 10 to the
    // left leaves 20 above two red children.
    p->red = 0;
    g->red = 1;
    MarkDirty(t, p);
    MarkDirty(t, g);
    hr = Rotate(t, g, !side);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Puts v where u hangs.
void Transplant(Tree* t, TreeNode* u, TreeNode* v) {
  TreeNode* p = u->parent;
  Link(t, p, SideOf(t, p, u), v);
}

// x stands for a subtree whose paths are one black node short. Each round either ends the shortage
// by rotation or moves it up to the parent.
HRESULT DeleteFixup(Tree* t, TreeNode* x) {
  for (;;) {
    // Read again each round, as a rotation may have put another node at the top. After the last
    // node is deleted, both x and root are nil and the loop ends at once.
    TreeNode* root = t->header.child[0];
    if (x == root || x->red) {
      break;
    }
    TreeNode* p = x->parent;
    if (p == nullptr || p == &t->header) {
      break;
    }
    int side = SideOf(t, p, x);
    TreeNode* w = nullptr;
    HRESULT hr = Child(t, p, !side, &w);
    if (FAILED(hr)) {
      return hr;
    }
    if (IsNil(t, w)) {
      break;  // a tree stored without balance (some writers chain all nodes black): it stays a search tree
    }
    // Red sibling: the rotation lifts it over p, so x gets a new sibling from below the old one,
    // and p is red.
    if (w->red) {
      w->red = 0;
      p->red = 1;
      MarkDirty(t, w);
      MarkDirty(t, p);
      hr = Rotate(t, p, side);
      if (FAILED(hr)) {
        return hr;
      }
      hr = Child(t, p, !side, &w);
      if (FAILED(hr)) {
        return hr;
      }
      if (IsNil(t, w)) {
        break;
      }
    }
    TreeNode* nearC = nullptr;
    TreeNode* farC = nullptr;
    hr = Child(t, w, side, &nearC);
    if (SUCCEEDED(hr)) {
      hr = Child(t, w, !side, &farC);
    }
    if (FAILED(hr)) {
      return hr;
    }
    bool nearRed = nearC->red && !IsNil(t, nearC);
    bool farRed = farC->red && !IsNil(t, farC);
    // Reddening w makes its side one black short as well, so the shortage now belongs to p as a
    // whole. If p is red, the loop stops and the step after it paints p black.
    if (!nearRed && !farRed) {
      w->red = 1;
      MarkDirty(t, w);
      x = p;
      continue;
    }
    // Only the near child is red: rotating w away from x brings that child up as the new sibling
    // with the old w, now red, as its far child. Both variables are therefore read again.
    if (!farRed) {
      nearC->red = 0;
      w->red = 1;
      MarkDirty(t, nearC);
      MarkDirty(t, w);
      hr = Rotate(t, w, !side);
      if (FAILED(hr)) {
        return hr;
      }
      w = p->child[!side];
      farC = w->child[!side];
    }
    // w takes over p's colour and place, while p and the far child turn black. That gives x's side
    // its missing black node and leaves the other side's count alone, so nothing is passed
    // upwards.
    w->red = p->red;
    p->red = 0;
    if (!IsNil(t, farC)) {
      farC->red = 0;
      MarkDirty(t, farC);
    }
    MarkDirty(t, w);
    MarkDirty(t, p);
    hr = Rotate(t, p, side);
    if (FAILED(hr)) {
      return hr;
    }
    break;
  }
  if (!IsNil(t, x) && x != &t->header && x->red) {
    x->red = 0;
    MarkDirty(t, x);
  }
  return S_OK;
}

}  // namespace

Tree::~Tree() { TreeFree(this); }

// Frees whatever the tree held before, so nodes handed out earlier become invalid.
void TreeCreate(Tree* t, const TreeOps& ops, void* user, uint32_t nilId) {
  TreeFree(t);
  t->ops = ops;
  t->user = user;
  t->nilId = nilId;
  t->nil = TreeNode();
  t->nil.id = nilId;
  t->nil.childId[0] = t->nil.childId[1] = nilId;
  t->nil.child[0] = t->nil.child[1] = &t->nil;
  t->header = TreeNode();
  // The header carries nilId, so when the root changes, WriteBack calls store with nilId and the
  // new root as the left child. The store callback must expect that call.
  t->header.id = nilId;
  t->header.childId[0] = t->header.childId[1] = nilId;
  t->header.child[0] = t->header.child[1] = &t->nil;
}

HRESULT TreeSetRoot(Tree* t, uint32_t rootId) {
  if (t->header.childId[0] != t->nilId) {
    return E_EXISTS;
  }
  t->header.childId[0] = rootId;
  // Null defers the load: the first descent fetches the root, and an unreadable root shows up as
  // an error there.
  t->header.child[0] = rootId == t->nilId ? &t->nil : nullptr;
  return S_OK;
}

// NewNode then refuses this id with CF_E_CORRUPT, whether it comes from a stored link or from
// TreeInsert.
void TreeReserve(Tree* t, uint32_t id) { t->loaded.Insert(id); }

HRESULT TreeFind(Tree* t, const void* key, TreeNode** out) {
  const TreeHint hint = SoughtHint(t, key);
  // Tries the last hit before descending. TreeInsert also sets it to the new node, and TreeDelete
  // clears it when that node goes.
  if (t->lastFound != nullptr && Compare(t, t->lastFound, hint, key) == 0) {
    *out = t->lastFound;
    return S_OK;
  }
  TreeNode* n = nullptr;
  HRESULT hr = Root(t, &n);
  while (SUCCEEDED(hr) && !IsNil(t, n)) {
    AskBelow(n);
    int c = Compare(t, n, hint, key);
    if (c == 0) {
      t->lastFound = n;
      *out = n;
      return S_OK;
    }
    hr = Child(t, n, c > 0 ? 0 : 1, &n);
  }
  return FAILED(hr) ? hr : E_NOTFOUND;
}

HRESULT TreeInsert(Tree* t, uint32_t id, const void* nodeKey, const void* key) {
  // One descent finds both a key already there and the leaf to hang it from.
  const TreeHint hint = SoughtHint(t, key);
  TreeNode* parent = &t->header;
  int side = 0;
  TreeNode* n = nullptr;
  HRESULT hr = Root(t, &n);
  while (SUCCEEDED(hr) && !IsNil(t, n)) {
    AskBelow(n);
    const int c = Compare(t, n, hint, key);
    if (c == 0) {
      return E_EXISTS;
    }
    parent = n;
    side = c > 0 ? 0 : 1;
    hr = Child(t, n, side, &n);
  }
  if (FAILED(hr)) {
    return hr;
  }
  TreeNode* z = nullptr;
  // Fails before any link has changed if the id is already in use or memory runs out.
  hr = NewNode(t, id, &z);
  if (FAILED(hr)) {
    return hr;
  }
  z->key = nodeKey;
  SetNodeHint(t, z);
  z->red = 1;
  MarkDirty(t, z);
  Link(t, parent, side, z);
  t->lastFound = z;
  hr = InsertFixup(t, z);
  // Done even if the fix-up failed, and the write-back below runs as well, since z is linked by
  // now. The fix-up's error is the one reported first.
  TreeNode* root = t->header.child[0];
  if (root != nullptr && !IsNil(t, root) && root->red) {
    root->red = 0;
    MarkDirty(t, root);
  }
  HRESULT wb = WriteBack(t);
  return FAILED(hr) ? hr : wb;
}

HRESULT TreeDelete(Tree* t, const void* key) {
  TreeNode* z = nullptr;
  HRESULT hr = TreeFind(t, key, &z);
  if (FAILED(hr)) {
    return hr;
  }
  TreeNode* zl = nullptr;
  TreeNode* zr = nullptr;
  // Both children, and below also the successor and its right child, are loaded before the first
  // link changes, so a load error up to there leaves the tree intact.
  hr = Child(t, z, 0, &zl);
  if (SUCCEEDED(hr)) {
    hr = Child(t, z, 1, &zr);
  }
  if (FAILED(hr)) {
    return hr;
  }
  TreeNode* x = nullptr;
  int yWasRed = z->red;
  if (IsNil(t, zl)) {
    x = zr;
    Transplant(t, z, zr);
  } else if (IsNil(t, zr)) {
    x = zl;
    Transplant(t, z, zl);
  } else {
    // With two children, z is replaced by its successor y, the leftmost node of the right subtree.
    // y has no left child, so only its right child x needs a new place.
    TreeNode* y = nullptr;
    hr = Extreme(t, zr, 0, &y);
    if (SUCCEEDED(hr)) {
      hr = Child(t, y, 1, &x);
    }
    if (FAILED(hr)) {
      return hr;
    }
    yWasRed = y->red;
    if (y->parent == z) {
      // x may be the shared nil, whose parent is whatever was linked last. DeleteFixup climbs from
      // x->parent, so it has to be y here.
      x->parent = y;
    } else {
      Transplant(t, y, x);
      Link(t, y, 1, z->child[1]);
    }
    Transplant(t, z, y);
    Link(t, y, 0, z->child[0]);
    // y takes z's colour, so the tree loses y's old colour at y's old place; yWasRed remembers it,
    // and only a lost black node needs the fix-up.
    y->red = z->red;
    MarkDirty(t, y);
  }
  // An earlier failed write-back may have left z on the list, and its memory is about to be
  // reused.
  Unmark(t, z);
  t->loaded.Erase(z->id);
  if (t->lastFound == z) {
    t->lastFound = nullptr;
  }
  GiveBack(t, z);
  if (!yWasRed) {
    hr = DeleteFixup(t, x);
  }
  HRESULT wb = WriteBack(t);
  return FAILED(hr) ? hr : wb;
}

HRESULT TreeFirst(Tree* t, TreeNode** out) {
  TreeNode* root = nullptr;
  HRESULT hr = Root(t, &root);
  if (FAILED(hr)) {
    return hr;
  }
  if (IsNil(t, root)) {
    return E_NOTFOUND;
  }
  return Extreme(t, root, 0, out);
}

HRESULT TreeLast(Tree* t, TreeNode** out) {
  TreeNode* root = nullptr;
  HRESULT hr = Root(t, &root);
  if (FAILED(hr)) {
    return hr;
  }
  if (IsNil(t, root)) {
    return E_NOTFOUND;
  }
  return Extreme(t, root, 1, out);
}

HRESULT TreeNext(Tree* t, TreeNode* n, TreeNode** out) { return Step(t, n, 1, out); }
HRESULT TreePrevious(Tree* t, TreeNode* n, TreeNode** out) { return Step(t, n, 0, out); }

// The chunks own every node, spare ones included, so dropping them frees all, and each pointer
// into them is cleared too. Changes not yet stored are dropped.
void TreeFree(Tree* t) {
  t->chunks.clear();
  t->chunkSize = 0;
  t->chunkUsed = 0;
  t->spare = nullptr;
  t->header.child[0] = &t->nil;
  t->header.childId[0] = t->nilId;
  t->dirtyHead = nullptr;
  t->loaded.Clear();
  t->lastFound = nullptr;
}

}  // namespace cfengine
