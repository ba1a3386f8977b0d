// Power loss across writers: every write, resize and sync of two writers'
// sessions on one file is recorded, from the file's creation on. The first
// writer compacts in place and dies without closing; the second opens what
// it left, compacts by copy and closes. Disk images are built at every sync
// from what the syncs made durable plus any part of the writes after them,
// whole or torn at 512 bytes. Each image must read, for olefile and for our
// open without its repair, exactly as the file after one of the operations
// from the last one a sync made durable to the one under way; after the
// close, only as the file after the last. And a close says whether the sync
// it owes succeeded.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "cftest.h"

namespace powerloss_test {

using namespace cftest;
using namespace cfformat;

namespace {

// What the disk was asked to do, in order. Files are told apart by inode:
// compaction by copy writes a second file and renames it over the first.
struct Event {
  enum Kind : uint32_t { kWrite, kSize, kSync, kNameSync, kAck } kind;
  uint64_t ino = 0;  // the file written, resized or synced; for kNameSync the file the name leads to
  uint64_t at = 0;   // write: offset; resize: size; ack: operation number
  std::string data;
};

std::vector<Event> g_events;
std::string g_path;  // the file's name, for the folder's sync

uint64_t InodeOf(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

void Record(Event::Kind kind, void* h, uint64_t at, const void* data, uint32_t n) {
  g_events.push_back({kind, InodeOf(WQCFM_FileDescriptor(h)), at, std::string(static_cast<const char*>(data), n)});
}

MediumDescriptor RecordingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    const HRESULT hr = WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
    if (SUCCEEDED(hr)) {
      Record(Event::kWrite, h, at, data, *done);
    }
    return hr;
  };
  d.Write = [](void* h, const void* data, uint32_t n, uint32_t* done) {
    uint64_t at = 0;
    HRESULT hr = WQCFM_FileMedium()->Seek(h, 0, &at, 1);
    if (SUCCEEDED(hr)) {
      hr = WQCFM_FileMedium()->Write(h, data, n, done);
    }
    if (SUCCEEDED(hr)) {
      Record(Event::kWrite, h, at, data, *done);
    }
    return hr;
  };
  d.SetSize = [](void* h, uint64_t size) {
    const HRESULT hr = WQCFM_FileMedium()->SetSize(h, size);
    if (SUCCEEDED(hr)) {
      Record(Event::kSize, h, size, nullptr, 0);
    }
    return hr;
  };
  return d;
}

// The syncs are recorded, not made: the images stand for what a disk may
// hold, whatever this one holds.
void RecordSyncs() {
  g_commitSync = [](int fd) {
    g_events.push_back({Event::kSync, InodeOf(fd), 0, ""});
    return 0;
  };
  g_compactSync = [](int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      struct stat named {};
      g_events.push_back({Event::kNameSync, stat(g_path.c_str(), &named) == 0 ? named.st_ino : 0, 0, ""});
    } else {
      g_events.push_back({Event::kSync, st.st_ino, 0, ""});
    }
    return 0;
  };
}

void StopRecording() {
  g_commitSync = fdatasync;
  g_compactSync = fsync;
}

bool SaveEvents(const std::string& file) {
  FILE* f = fopen(file.c_str(), "wb");
  bool ok = f != nullptr;
  for (const Event& e : g_events) {
    const uint64_t head[4] = {e.kind, e.ino, e.at, e.data.size()};
    ok = ok && fwrite(head, sizeof head, 1, f) == 1 && fwrite(e.data.data(), 1, e.data.size(), f) == e.data.size();
  }
  return f != nullptr && fclose(f) == 0 && ok;
}

std::vector<Event> LoadEvents(const std::string& file) {
  const std::string b = vyrtest::ReadFile(file);
  std::vector<Event> out;
  for (size_t at = 0; at + 32 <= b.size();) {
    uint64_t head[4];
    memcpy(head, b.data() + at, sizeof head);
    at += sizeof head;
    out.push_back({static_cast<Event::Kind>(head[0]), head[1], head[2], b.substr(at, head[3])});
    at += head[3];
  }
  return out;
}

// The streams of a file by path ("box/s3"), storages not listed.
using Content = std::map<std::string, std::string>;

struct Session {
  StorageHandle* root = nullptr;
};

// One operation of a writer and what it changes; each makes one commit.
struct Op {
  std::string what;
  std::function<HRESULT(Session&)> run;
  std::function<void(Content&)> model;
  bool closes = false;  // a close: everything before it is durable once it returns
};

// The storage that holds path's stream (root or "box"), and the stream's name.
HRESULT Parent(Session& s, const std::string& path, StorageHandle** st, std::wstring* name) {
  const size_t slash = path.find('/');
  *name = W(slash == std::string::npos ? path : path.substr(slash + 1));
  if (slash == std::string::npos) {
    *st = s.root;
    return S_OK;
  }
  return OpenStorage(s.root, W(path.substr(0, slash)).c_str(), 0, st);
}

HRESULT InParent(Session& s, const std::string& path, const std::function<HRESULT(StorageHandle*, const wchar_t*)>& f) {
  StorageHandle* st = nullptr;
  std::wstring name;
  HRESULT hr = Parent(s, path, &st, &name);
  if (FAILED(hr)) {
    return hr;
  }
  hr = f(st, name.c_str());
  if (st != s.root) {
    const HRESULT closed = CloseStorage(st);
    hr = FAILED(hr) ? hr : closed;
  }
  return hr;
}

HRESULT OnStream(Session& s, const std::string& path, const std::function<HRESULT(StreamHandle*)>& f) {
  return InParent(s, path, [&](StorageHandle* st, const wchar_t* name) {
    StreamHandle* h = nullptr;
    HRESULT hr = OpenStream(st, name, 0, &h);
    if (FAILED(hr)) {
      return hr;
    }
    hr = f(h);
    const HRESULT closed = CloseStream(h);
    return FAILED(hr) ? hr : closed;
  });
}

Op NewStream(const std::string& path) {
  return {"create " + path,
          [path](Session& s) {
            return InParent(s, path, [](StorageHandle* st, const wchar_t* name) {
              StreamHandle* h = nullptr;
              HRESULT hr = CreateStream(st, name, 0, &h);
              return FAILED(hr) ? hr : CloseStream(h);
            });
          },
          [path](Content& c) { c[path] = ""; }};
}

Op Write(const std::string& path, std::string data) {
  return {"write " + path, [path, data](Session& s) { return OnStream(s, path, [&](StreamHandle* h) { return WriteAll(h, data); }); },
          [path, data](Content& c) { c[path] = data; }};
}

Op Append(const std::string& path, std::string data) {
  return {"append to " + path,
          [path, data](Session& s) {
            return OnStream(s, path, [&](StreamHandle* h) {
              HRESULT hr = SeekStream(h, 0, 2, nullptr);
              return FAILED(hr) ? hr : WriteAll(h, data);
            });
          },
          [path, data](Content& c) { c[path] += data; }};
}

Op Replace(const std::string& path, std::string data) {
  return {"replace " + path,
          [path, data](Session& s) {
            return OnStream(s, path, [&](StreamHandle* h) {
              return ReplaceStreamContent(h, data.data(), static_cast<uint32_t>(data.size()));
            });
          },
          [path, data](Content& c) { c[path] = data; }};
}

Op Destroy(const std::string& path) {
  return {"destroy " + path,
          [path](Session& s) {
            return InParent(s, path, [](StorageHandle* st, const wchar_t* name) { return DestroyElement(st, name); });
          },
          [path](Content& c) { c.erase(path); }};
}

Op NewStorage(const std::string& name) {
  return {"storage " + name,
          [name](Session& s) {
            StorageHandle* st = nullptr;
            HRESULT hr = CreateStorage(s.root, W(name).c_str(), 0, &st);
            return FAILED(hr) ? hr : CloseStorage(st);
          },
          [](Content&) {}};
}

Op Batch(std::vector<Op> ops) {
  std::string what = "batch";
  for (const Op& op : ops) {
    what += "; " + op.what;
  }
  return {what,
          [ops](Session& s) {
            HRESULT hr = BeginBatch(s.root);
            for (const Op& op : ops) {
              hr = FAILED(hr) ? hr : op.run(s);
            }
            return FAILED(hr) ? hr : EndBatch(s.root);
          },
          [ops](Content& c) {
            for (const Op& op : ops) {
              op.model(c);
            }
          }};
}

Op Compact() {
  return {"compact", [](Session& s) { return FlushFileStore(s.root, 0); }, [](Content&) {}};
}

Op Close() {
  return {"close", [](Session& s) { return CloseStorage(s.root); }, [](Content&) {}, true};
}

// Runs ops from first on, an ack recorded after each; the index of the
// first that failed, or ops.size().
size_t RunOps(Session& s, const std::vector<Op>& ops, size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    if (FAILED(ops[i].run(s))) {
      return i;
    }
    g_events.push_back({Event::kAck, 0, i, ""});
  }
  return end;
}

// The first writer's operations (after the creation, operation 0), then the
// second's. Small streams freed and then wanted again in the mini stream,
// large ones in regular sectors; the first writer's last operation frees
// both kinds and the second's first wants both again.
std::vector<Op> Ops(size_t* firstOfSecond) {
  std::vector<Op> ops = {
      {"create the file", nullptr, [](Content&) {}},
      NewStream("big1"),
      Write("big1", Pattern(9000, 1)),
      NewStream("s1"),
      Write("s1", Pattern(300, 2)),
      NewStream("s2"),
      Write("s2", Pattern(200, 3)),
      NewStorage("box"),
      Batch({NewStream("box/s3"), Write("box/s3", Pattern(100, 4))}),
      Destroy("s1"),
      Append("s2", Pattern(250, 5)),
      Replace("box/s3", Pattern(150, 6)),
      Batch({NewStream("s4"), Write("s4", Pattern(280, 7))}),
      Destroy("big1"),
      Batch({NewStream("big2"), Write("big2", Pattern(7000, 8))}),
      Compact(),
      Batch({NewStream("s5"), Write("s5", Pattern(100, 9))}),
      Batch({Destroy("s4"), Destroy("big2")}),
  };
  *firstOfSecond = ops.size();
  const std::vector<Op> second = {
      Batch({NewStream("big3"), Write("big3", Pattern(7000, 10)), NewStream("s6"), Write("s6", Pattern(280, 11))}),
      NewStream("s7"),
      Write("s7", Pattern(3000, 12)),
      Compact(),
      Destroy("s5"),
      Batch({NewStream("big4"), Write("big4", Pattern(5000, 13))}),
      Replace("s6", Pattern(5000, 14)),
      Close(),
  };
  ops.insert(ops.end(), second.begin(), second.end());
  return ops;
}

// The first writer, in a child process that dies without closing once its
// last operation returned; its record is left in events.
int FirstWriter(const std::string& path, uint32_t createFlags, const std::vector<Op>& ops, size_t end,
                const std::string& events) {
  g_events.clear();
  RecordSyncs();
  const MediumDescriptor recording = RecordingMedium();
  void* h = nullptr;
  Session s;
  // Without a name the file is compacted where it lies.
  if (FAILED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_CREATE_ALWAYS, &h)) ||
      FAILED(CreateFileStore(nullptr, h, &recording, createFlags, &s.root))) {
    return 2;
  }
  g_events.push_back({Event::kAck, 0, 0, ""});
  if (RunOps(s, ops, 1, end) != end) {
    return 3;
  }
  return SaveEvents(events) ? 0 : 4;
}

bool HasSignature(const std::string& image) { return image.size() >= 8 && U32(image, 0) == 0xE011CFD0u; }

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Every stream below st, read by our engine; false at the first failure.
bool ListInto(StorageHandle* st, const std::string& prefix, int depth, Content* out) {
  ElementInfo info;
  EnumHandle* e = nullptr;
  HRESULT hr = OpenEnum(st, &info, &e);
  std::vector<std::pair<std::wstring, uint32_t>> items;
  while (hr == S_OK) {
    items.push_back({info.name, info.type});
    hr = NextElement(e, &info);
  }
  if (e != nullptr) {
    CloseEnum(e);
  }
  if (hr != CF_E_NOMORE) {
    return false;
  }
  for (const auto& [name, type] : items) {
    const std::string path = prefix + Narrow(name);
    if (type == 1) {
      StorageHandle* sub = nullptr;
      if (depth > 4 || FAILED(OpenStorage(st, name.c_str(), 0, &sub))) {
        return false;
      }
      const bool listed = ListInto(sub, path + "/", depth + 1, out);
      if (FAILED(CloseStorage(sub)) || !listed) {
        return false;
      }
      continue;
    }
    StreamHandle* s = nullptr;
    if (FAILED(OpenStream(st, name.c_str(), 0, &s))) {
      return false;
    }
    ElementInfo si;
    std::string data;
    uint32_t got = 0;
    hr = StatStream(s, &si);
    if (SUCCEEDED(hr) && si.size < (1u << 24)) {
      data.resize(si.size);
      hr = ReadStream(s, data.data(), static_cast<uint32_t>(data.size()), &got);
    }
    const bool read = SUCCEEDED(hr) && got == si.size;
    if (FAILED(CloseStream(s)) || !read) {
      return false;
    }
    (*out)[path] = data;
  }
  return true;
}

// The file as our open reads it with no repair of torn trees; none when it
// fails anywhere.
std::optional<Content> EngineRead(const std::string& file) {
  StorageHandle* root = nullptr;
  SetRepairAtOpen(false);
  const HRESULT opened = OpenFile(file, 1, &root);
  SetRepairAtOpen(true);
  if (FAILED(opened)) {
    return std::nullopt;
  }
  Content c;
  const bool listed = ListInto(root, "", 0, &c);
  if (FAILED(CloseStorage(root)) || !listed) {
    return std::nullopt;
  }
  return c;
}

// A disk image and the states it may show: states[k] for lo <= k <= hi.
struct Image {
  std::string layout;
  std::string file;
  std::string where;
  size_t lo = 0;
  size_t hi = 0;
  bool signature = false;
};

// Whether what a reader got is one of the states the image may show. Before
// any header of the file is on the disk it is no compound file yet; once one
// is, it must read.
bool Allowed(const Image& im, const std::optional<Content>& got, const std::vector<Content>& states) {
  if (!got) {
    return im.lo == 0 && !im.signature;
  }
  for (size_t k = std::max<size_t>(im.lo, 1); k <= im.hi; ++k) {
    if (*got == states[k]) {
      return true;
    }
  }
  return false;
}

std::string Apply(std::string image, const std::vector<const Event*>& events) {
  for (const Event* e : events) {
    if (e->kind == Event::kSize) {
      image.resize(e->at, '\0');
      continue;
    }
    if (image.size() < e->at + e->data.size()) {
      image.resize(e->at + e->data.size(), '\0');
    }
    image.replace(e->at, e->data.size(), e->data);
  }
  return image;
}

// Writes split where 512-byte blocks of the file end.
std::vector<Event> Torn(const std::vector<const Event*>& events) {
  std::vector<Event> pieces;
  for (const Event* e : events) {
    if (e->kind != Event::kWrite) {
      pieces.push_back(*e);
      continue;
    }
    for (uint64_t at = 0; at < e->data.size();) {
      const uint64_t n = std::min<uint64_t>(e->data.size() - at, 512 - (e->at + at) % 512);
      pieces.push_back({Event::kWrite, e->ino, e->at + at, e->data.substr(at, n)});
      at += n;
    }
  }
  return pieces;
}

struct Replay {
  size_t syncs = 0;
  std::vector<Image> images;
};

// The images of every cut: before each sync and at the end, for each file
// the name may lead to there.
Replay BuildImages(const std::vector<Event>& events, size_t opCount, const std::vector<bool>& closes,
                   const std::string& dir, const std::string& tag) {
  Replay r;
  std::mt19937 rng(11);
  const uint64_t first = events.empty() ? 0 : events[0].ino;
  std::set<size_t> seen;
  for (size_t t = 0; t <= events.size(); ++t) {
    if (t < events.size() && events[t].kind != Event::kSync && events[t].kind != Event::kNameSync) {
      continue;
    }
    r.syncs += t < events.size() ? 1 : 0;
    size_t acked = 0;
    size_t closedAt = 0;  // operations a returned close made durable
    uint64_t named = first;
    for (size_t i = 0; i < t; ++i) {
      if (events[i].kind == Event::kAck) {
        acked = events[i].at + 1;
        closedAt = closes[events[i].at] ? acked : closedAt;
      } else if (events[i].kind == Event::kNameSync) {
        named = events[i].ino;
      }
    }
    std::vector<uint64_t> files = {named};
    if (t < events.size() && events[t].kind == Event::kNameSync && events[t].ino != named) {
      files.push_back(events[t].ino);  // renamed, the folder not yet synced
    }
    for (uint64_t ino : files) {
      size_t lastSync = SIZE_MAX;
      for (size_t i = 0; i < t; ++i) {
        if (events[i].kind == Event::kSync && events[i].ino == ino) {
          lastSync = i;
        }
      }
      size_t lo = closedAt;
      std::vector<const Event*> durable, pending;
      for (size_t i = 0; i < t; ++i) {
        const Event& e = events[i];
        if (lastSync != SIZE_MAX && i < lastSync && e.kind == Event::kAck) {
          lo = std::max<size_t>(lo, e.at + 1);
        }
        if ((e.kind == Event::kWrite || e.kind == Event::kSize) && e.ino == ino) {
          (lastSync != SIZE_MAX && i < lastSync ? durable : pending).push_back(&e);
        }
      }
      if (durable.empty() && pending.empty()) {
        continue;
      }
      const std::string base = Apply("", durable);
      std::vector<std::string> picks = {base, Apply(base, pending)};
      std::vector<const Event*> noHeader, header;
      for (const Event* e : pending) {
        (e->kind == Event::kWrite && e->at == 0 ? header : noHeader).push_back(e);
      }
      picks.push_back(Apply(base, noHeader));
      picks.push_back(Apply(base, header));
      const std::vector<Event> torn = Torn(pending);
      for (int k = 0; k < 6; ++k) {
        std::vector<const Event*> some;
        if (k < 3) {
          for (const Event* e : pending) {
            if (rng() % 2 == 0) {
              some.push_back(e);
            }
          }
        } else {
          for (const Event& e : torn) {
            if (rng() % 2 == 0) {
              some.push_back(&e);
            }
          }
        }
        picks.push_back(Apply(base, some));
      }
      const size_t hi = std::min(acked + 1, opCount);
      for (size_t p = 0; p < picks.size(); ++p) {
        const size_t key = std::hash<std::string>{}(std::to_string(lo) + "/" + std::to_string(hi) + "/" + picks[p]);
        if (!seen.insert(key).second) {
          continue;
        }
        Image im;
        im.layout = tag;
        im.file = dir + "/" + tag + "_" + std::to_string(r.images.size()) + ".cf";
        im.where = "event " + std::to_string(t) + " of " + std::to_string(events.size()) + ", pick " +
                   std::to_string(p) + ", states " + std::to_string(lo) + ".." + std::to_string(hi);
        im.lo = lo;
        im.hi = hi;
        im.signature = HasSignature(picks[p]);
        vyrtest::WriteFile(im.file, picks[p]);
        r.images.push_back(im);
      }
    }
  }
  return r;
}

TEST(PowerLoss, TwoWritersSessionsFromCreationToCloseLoseNoSyncedOperation) {
  struct Layout {
    const char* name;
    uint32_t flags;
    bool peer;  // olefile reads it (not the extended entries)
  };
  const Layout layouts[] = {
      {"512", 0, true}, {"4096", kCreateBigSectors, true}, {"4096ext", kCreateBigSectors | kCreateExtended, false}};
  vyrtest::TempDir dir;
  std::vector<std::pair<Image, std::vector<Content>*>> all;
  std::vector<std::string> peerFiles;
  std::vector<std::vector<Content>> statesOf(std::size(layouts));
  std::map<std::string, Replay> replays;
  size_t firstOfSecond = 0;
  const std::vector<Op> ops = Ops(&firstOfSecond);
  std::vector<bool> closes;
  for (const Op& op : ops) {
    closes.push_back(op.closes);
  }
  for (size_t l = 0; l < std::size(layouts); ++l) {
    SCOPED_TRACE(layouts[l].name);
    const std::string path = dir / (std::string("f") + layouts[l].name + ".cf");
    const std::string events = dir / (std::string("events") + layouts[l].name);
    g_path = path;
    const pid_t child = vyrtest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      _exit(FirstWriter(path, layouts[l].flags, ops, firstOfSecond, events));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    g_events = LoadEvents(events);

    RecordSyncs();
    const MediumDescriptor recording = RecordingMedium();
    void* h = nullptr;
    Session s;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(W(path).c_str(), h, &recording, 0, &s.root), S_OK);
    const size_t ran = RunOps(s, ops, firstOfSecond, ops.size());
    StopRecording();
    ASSERT_EQ(ran, ops.size()) << ops[ran].what;

    std::vector<Content>& states = statesOf[l];
    states.push_back({});  // before the creation: no file
    for (const Op& op : ops) {
      states.push_back(states.back());
      op.model(states.back());
    }
    ASSERT_TRUE(EngineRead(path) == states.back()) << "the file as the close left it";
    Replay r = BuildImages(g_events, ops.size(), closes, dir.path(), layouts[l].name);
    for (const Image& im : r.images) {
      all.push_back({im, &states});
      peerFiles.push_back(layouts[l].peer ? im.file : "");
    }
    replays[layouts[l].name] = std::move(r);
  }
  std::vector<std::string> files;
  for (const std::string& f : peerFiles) {
    if (!f.empty()) {
      files.push_back(f);
    }
  }
  const std::map<std::string, OlefileRead> peer = OlefileContents(files);
  std::map<std::string, std::pair<int, int>> lost;  // layout: olefile, our open
  for (const auto& [im, states] : all) {
    const std::string& layout = im.layout;
    const bool oursOk = Allowed(im, EngineRead(im.file), *states);
    bool theirsOk = true;
    auto it = peer.find(im.file);
    if (it != peer.end()) {
      std::optional<Content> theirs;
      if (it->second.verdict == "ok") {
        theirs = it->second.streams;
      }
      theirsOk = Allowed(im, theirs, *states);
      EXPECT_TRUE(theirsOk) << layout << ": olefile, " << im.where << ": " << it->second.verdict;
    }
    EXPECT_TRUE(oursOk) << layout << ": our open, " << im.where;
    lost[layout].first += theirsOk ? 0 : 1;
    lost[layout].second += oursOk ? 0 : 1;
  }
  for (const Layout& l : layouts) {
    const Replay& r = replays[l.name];
    const std::string theirs = l.peer ? std::to_string(lost[l.name].first) : "(not read)";
    printf("sectors %s: %zu syncs, %zu images: a state no operation left for olefile in %s, for our open in %d\n",
           l.name, r.syncs, r.images.size(), theirs.c_str(), lost[l.name].second);
  }
}

// A close that returns S_OK has synced what the session wrote; one whose
// sync fails says so, whichever handle closes the file last. A session that
// wrote nothing has nothing to sync.
TEST(CloseSync, TheLastCloseSyncsWhatTheSessionWroteAndReportsAFailedSync) {
  vyrtest::TempDir dir;
  const std::string path = dir / "c.cf";
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"s", "before"), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  struct Case {
    const char* what;
    bool write;
    bool streamLast;  // a stream handle outlives the root's close
    HRESULT closed;
  };
  const Case cases[] = {
      {"a write, the root closed last", true, false, CF_E_WRITE},
      {"a write, a stream closed last", true, true, CF_E_WRITE},
      {"reads only", false, false, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"w" + std::to_wstring(&c - cases);
    g_commitSync = [](int) { return 0; };
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    if (c.write) {
      ASSERT_EQ(PutStream(root, name, c.what), S_OK);
    }
    EXPECT_EQ(GetStream(root, L"s").empty(), false);
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root, L"s", 0, &s), S_OK);
    g_commitSync = [](int) {
      errno = EIO;
      return -1;
    };
    HRESULT closed = S_OK;
    if (c.streamLast) {
      EXPECT_EQ(CloseStorage(root), S_OK) << "the file stays open for the stream";
      closed = CloseStream(s);
    } else {
      EXPECT_EQ(CloseStream(s), S_OK);
      closed = CloseStorage(root);
    }
    g_commitSync = fdatasync;
    EXPECT_EQ(closed, c.closed);
  }
}

}  // namespace

}  // namespace powerloss_test
