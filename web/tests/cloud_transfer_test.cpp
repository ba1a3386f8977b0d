// Transfers against the scripted request object: uploads in one request or
// in chunks through a session (retries, restarts, cancelling), downloads to
// memory and to files, and what a cut download leaves on disk.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/wqdiag.h"
#include "support/cloud_fixture.h"
#include "support/echo_forms.h"

namespace cloud_transfer_test {

namespace {

using webtest::CloudApi;
using webtest::Digest;
using webtest::Exchange;
using webtest::ItemJson;
using webtest::Outcome;
using webtest::Reply;
using webtest::SentRequest;

constexpr uint64_t kMiB = 1024 * 1024;
const std::wstring kUpload = L"https://upload.example/s1";

// Item gives the full URL a request must reach, while Path gives the relative form handed to the
// calls under test. Tests that pass Path and script Item therefore also check that the API root is
// put in front: "/drives/D/items/F" has to arrive as CloudApi() followed by that same path.
std::wstring Item(const wchar_t* id) { return CloudApi() + L"/drives/D/items/" + id; }
std::wstring Path(const wchar_t* id) { return std::wstring(L"/drives/D/items/") + id; }

// Bytes that differ from chunk to chunk.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  }
  return out;
}

// A folder that cannot be opened gives an empty list, not an error, so a comparison with expected
// names then fails. Names come in readdir order, which is unspecified: sort them before comparing
// more than one. Dot files other than "." and ".." are listed too, so a hidden leftover of a
// download would show up.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  for (dirent* e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
      names.push_back(e->d_name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

// A file that is missing or cannot be opened reads as an empty string, so a check against "old
// contents" also fails when the file has vanished. A symbolic link is followed.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the progress it is told.
struct Progress : CWQInternalComRootTpl<Progress>, iWQCloudTransferObserver {
  using Interfaces = WQInterfaces<Progress>;
  HRESULT OnProgress(uint64_t done, uint64_t total) override {
    seen.emplace_back(done, total);
    return S_OK;
  }
  // Pairs of done and total in the order they were reported. Tests compare the whole sequence or
  // index into it, so an extra or a repeated report matters.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
};

// Scripts one PUT of a byte range. Both ends are inclusive, as in Content-Range: the first 5 MiB
// of 12 MiB is "bytes 0-5242879/12582912", and its body must hold last - first + 1 = 5242880
// bytes. The content is held by pointer, so the string must outlive the exchange; the tests keep
// it in a local variable declared before the script is filled.
Exchange Chunk(const std::wstring& url, uint64_t first, uint64_t last, uint64_t total, const std::string* content,
               uint32_t status, const std::string& reply = "{}") {
  Exchange e = Reply("PUT", url, reply, status);
  // Three numbers of up to 20 digits, the fixed text and the terminator come to 69 characters at
  // most, so 96 cannot overflow.
  wchar_t range[96];
  swprintf(range, 96, L"bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
           static_cast<unsigned long long>(last), static_cast<unsigned long long>(total));
  const std::wstring want = range;
  e.check = [want, content, first, last](const SentRequest& r) {
    EXPECT_EQ(r.Header(L"Content-Range"), want);
    // The upload URL is another host's: neither token nor form digest.
    EXPECT_FALSE(r.HasHeader(L"Authorization"));
    EXPECT_FALSE(r.HasHeader(L"X-RequestDigest"));
    // A wrong length ends the check here, before the bytes are compared. That comparison goes
    // through EXPECT_TRUE, not EXPECT_EQ, so that a mismatch prints the range and not megabytes of
    // binary data.
    ASSERT_EQ(r.body.size(), last - first + 1);
    EXPECT_TRUE(r.body == content->substr(first, last - first + 1)) << "bytes of " << first << "-" << last;
  };
  return e;
}

// Scripts the request that opens an upload session, answered with the URL the chunks must then go
// to. The upload URL is pasted into the JSON unescaped, so it must hold no quote or backslash. The
// behaviour word mirrors the conflict argument of the upload call: the tests pair 0 with "fail"
// and 1 with "replace".
Exchange Session(const std::wstring& url, const std::wstring& upload, const char* behaviour) {
  Exchange e = Reply("POST", url, R"({"uploadUrl":")" + webtest::Utf8(upload) + R"("})");
  const std::string body = std::string(R"({"item":{"@name.conflictBehavior":")") + behaviour + R"("}})";
  e.check = [body](const SentRequest& r) {
    // The body is compared as text, not as parsed JSON, so a change in member order or spacing
    // fails here as well.
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  return e;
}

class CloudTransfer : public webtest::CloudFixture {};

// A Content-Range with inclusive ends cannot name zero bytes, so empty content has to go in a
// plain PUT. The conflict choice then travels in the query instead of in a session body. A string
// of zero bytes counts as content here; a null one is refused, as
// UploadRefusalsBeforeAndAtTheServer checks.
TEST_F(CloudTransfer, AnEmptyUploadIsOnePutAndNoSession) {
  Exchange put = Reply("PUT", Item(L"F") + L":/e.txt:/content?@microsoft.graph.conflictBehavior=fail",
                       ItemJson("E", "e.txt"), 201);
  put.check = [](const SentRequest& r) {
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Header(L"Content-Type"), L"application/json");
  };
  script_.Expect(Reply("GET", Item(L"F"), "{}")).Expect(Digest()).Expect(put);
  WQBstr empty = WQBSTR_AllocBytes(nullptr, 0);
  Outcome out;
  ASSERT_EQ(file_->UploadData(empty, Path(L"F").c_str(), L"e.txt", 0, &Outcome::Keep, nullptr, &out, nullptr), S_OK);
  WQBSTR_Free(empty);
  EXPECT_EQ(out.kind, eWQCloud_Upload);
  EXPECT_EQ(out.names, std::vector<std::wstring>{L"e.txt"});
}

// With chunks of 5 MiB, 12 MiB splits into 5 + 5 + 2: the last range runs from 10485760 to
// 12582911. The answers 202 mean more is wanted, and the final 201 carries the item that is
// reported. The conflict argument 1 must show up as "replace", and the space in the name as %20 in
// the URL.
TEST_F(CloudTransfer, TwelveMegabytesGoInThreeChunksWithProgress) {
  const std::string content = Pattern(12 * kMiB);
  const uint64_t total = content.size();
  script_.Expect(Reply("GET", Item(L"F"), "{}"))
      .Expect(Digest())
      .Expect(Session(Item(L"F") + L":/big%20one.bin:/createUploadSession", kUpload, "replace"))
      .Expect(Chunk(kUpload, 0, 5 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(kUpload, 5 * kMiB, 10 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(kUpload, 10 * kMiB, total - 1, total, &content, 201, ItemJson("B", "big one.bin")));
  WQBstr data = WQBSTR_AllocBytes(content.data(), static_cast<uint32_t>(content.size()));
  Progress progress;
  Outcome out;
  ASSERT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"big one.bin", 1, &Outcome::Keep, nullptr, &out, &progress),
            S_OK);
  WQBSTR_Free(data);
  EXPECT_EQ(out.names, std::vector<std::wstring>{L"big one.bin"});
  // One report comes before any byte is sent and one after each accepted chunk, so three chunks
  // make four entries, the last with done equal to total.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, total}, {5 * kMiB, total}, {10 * kMiB, total}, {total, total}};
  EXPECT_EQ(progress.seen, want);
}

// A range answered with 503 is sent a second time, and a second 503 for it ends the upload. The
// allowance belongs to the range, not to the upload: the second chunk uses up its repeat and
// succeeds, and the third still gets one of its own. Giving up deletes the session at its upload
// URL.
TEST_F(CloudTransfer, BusyServersGetTheRangeAgainTwiceThenTheSessionIsCancelled) {
  const std::string content = Pattern(12 * kMiB);
  const uint64_t total = content.size();
  script_.Expect(Reply("GET", Item(L"F"), "{}"))
      .Expect(Digest())
      .Expect(Session(Item(L"F") + L":/b.bin:/createUploadSession", kUpload, "fail"))
      .Expect(Chunk(kUpload, 0, 5 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(kUpload, 5 * kMiB, 10 * kMiB - 1, total, &content, 503))
      .Expect(Chunk(kUpload, 5 * kMiB, 10 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(kUpload, 10 * kMiB, total - 1, total, &content, 503))
      .Expect(Chunk(kUpload, 10 * kMiB, total - 1, total, &content, 503))
      .Expect(Reply("DELETE", kUpload, "", 204));
  WQBstr data = WQBSTR_AllocBytes(content.data(), static_cast<uint32_t>(content.size()));
  Outcome out;
  // An unexpected HTTP status comes back with its decimal digits spelled in the low hex digits of
  // the result: 503 gives 0x80770503, and the 416 below gives 0x80770416.
  EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"b.bin", 0, &Outcome::Keep, nullptr, &out, nullptr),
            static_cast<HRESULT>(0x80770503u));
  WQBSTR_Free(data);
  // The failure is told by the return value alone; the callback does not run.
  EXPECT_EQ(out.calls, 0);

  // Another failure is not retried, and cancels too.
  script_.Expect(Reply("GET", Item(L"F"), "{}"))
      .Expect(Session(Item(L"F") + L":/b.bin:/createUploadSession", kUpload, "fail"))
      .Expect(Chunk(kUpload, 0, 5 * kMiB - 1, total, &content, 416))
      .Expect(Reply("DELETE", kUpload, "", 204));
  // No digest request is scripted for this second upload, since the first one through the same
  // fixture already fetched it. A session request must still carry it, as Session checks.
  data = WQBSTR_AllocBytes(content.data(), static_cast<uint32_t>(content.size()));
  EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"b.bin", 0, nullptr, nullptr, nullptr, nullptr),
            static_cast<HRESULT>(0x80770416u));
  WQBSTR_Free(data);
}

// A 404 for a chunk means the session is gone, so a new one is opened and the content is sent
// again from byte 0, to the new URL. Unlike a failed upload, the lost session gets no DELETE. The
// three extra bytes give the last chunk an uneven length of 2 MiB + 3 = 2097155.
TEST_F(CloudTransfer, ALostSessionStartsOverFromTheFileWithANewOne) {
  const std::string content = Pattern(12 * kMiB + 3);
  const uint64_t total = content.size();
  const std::string local = env_.dir() / "source.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(local, std::ios::binary) << content;
  // A folder addressed by path takes the other session form.
  const std::wstring folder = CloudApi() + L"/drives/D/root:/Docs";
  const std::wstring second = L"https://upload.example/s2";
  script_.Expect(Reply("GET", folder, "{}"))
      .Expect(Digest())
      .Expect(Session(folder + L"/f.bin:/createUploadSession", kUpload, "fail"))
      .Expect(Chunk(kUpload, 0, 5 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(kUpload, 5 * kMiB, 10 * kMiB - 1, total, &content, 404))
      .Expect(Session(folder + L"/f.bin:/createUploadSession", second, "fail"))
      .Expect(Chunk(second, 0, 5 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(second, 5 * kMiB, 10 * kMiB - 1, total, &content, 202))
      .Expect(Chunk(second, 10 * kMiB, total - 1, total, &content, 201, ItemJson("G", "f.bin")));
  Progress progress;
  Outcome out;
  // The folder is passed as a full URL here, not as a relative path, and must be used as it
  // stands. As "root:/Docs" has already opened a path with a colon, the name is joined with "/",
  // where a folder addressed by id needs ":/".
  ASSERT_EQ(file_->UploadFile(webtest::Wide(local).c_str(), folder.c_str(), L"f.bin", 0, &Outcome::Keep, nullptr,
                              &out, &progress),
            S_OK);
  EXPECT_EQ(out.names, std::vector<std::wstring>{L"f.bin"});
  // The size is asserted first because the next check reads entry 2. If reports begin as in the
  // three-chunk test, entry 0 is 0 and entry 1 is 5 MiB, which makes entry 2 the first one after
  // the restart: progress does not fall back to 0.
  ASSERT_GE(progress.seen.size(), 3u);
  // After the restart the first report is where the first session got to.
  EXPECT_EQ(progress.seen[2], std::make_pair(5 * kMiB, total));
}

// The refusals are taken in the order an upload meets them: bad arguments before any request, then
// the folder check, then the session request, then the local file. Each step scripts just the
// requests made up to its refusal.
TEST_F(CloudTransfer, UploadRefusalsBeforeAndAtTheServer) {
  WQBstr data = WQBSTR_AllocBytes("abc", 3);
  struct Case {
    const wchar_t* name;
    HRESULT want;
  } names[] = {{L"a:b", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"c|d", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"drive", E_INVALID_NAME}};
  for (const Case& c : names) {
    EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), c.name, 0, nullptr, nullptr, nullptr, nullptr), c.want);
  }
  EXPECT_EQ(file_->UploadData(nullptr, Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  // Proves that the bad names and the null content above were turned down without a single
  // request.
  EXPECT_EQ(script_.Sent().size(), 0u);

  script_.Expect(Reply("GET", Item(L"F"), R"({"error":{"code":"itemNotFound"}})", 404));
  // A 404 for the folder becomes E_NOTFOUND instead of the generic 0x80770404, and the upload
  // stops before fetching a digest. That is why the next upload still has to script one.
  EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr, nullptr), E_NOTFOUND);
  script_.Expect(Reply("GET", Item(L"F"), "{}"))
      .Expect(Digest())
      .Expect(Reply("POST", Item(L"F") + L":/x:/createUploadSession", R"({"error":{"code":"nameAlreadyExists"}})", 409));
  // The conflict that the "fail" behaviour asks the server to raise: a 409 is reported as
  // E_FILE_EXISTS.
  EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr, nullptr), E_FILE_EXISTS);
  WQBSTR_Free(data);

  // A local file that is not there: nothing is sent after the folder check.
  script_.Expect(Reply("GET", Item(L"F"), "{}"));
  const std::wstring missing = webtest::Wide(env_.dir() / "missing.bin");
  EXPECT_TRUE(FAILED(file_->UploadFile(missing.c_str(), Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr,
                                       nullptr)));
  // Nor when a FIFO stands for the file: no wait for a writer.
  const std::string fifo = env_.dir() / "fifo";
  // A plain open of a FIFO for reading blocks until some process opens it for writing. Nobody does
  // here, so such an open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  script_.Expect(Reply("GET", Item(L"F"), "{}"));
  EXPECT_TRUE(FAILED(file_->UploadFile(webtest::Wide(fifo).c_str(), Path(L"F").c_str(), L"x", 0, nullptr, nullptr,
                                       nullptr, nullptr)));
  EXPECT_EQ(script_.Remaining(), 0u);
}

// Range ends are inclusive, so 7 to 9 asks for three bytes. When "/content" fails, the item is
// fetched for its download link, and the link is asked for the same range. The link is on another
// host and must not be sent the token. Both spellings of the link property, "@content.downloadUrl"
// and "@microsoft.graph.downloadUrl", are accepted.
TEST_F(CloudTransfer, DownloadToMemoryFallsBackToTheItemsDownloadLink) {
  Exchange content = Reply("GET", Item(L"I") + L"/content", "hel", 206);
  content.replyHeaders = {{L"Content-Range", L"bytes 7-9/20"}};
  content.check = [](const SentRequest& r) {
    EXPECT_EQ(r.rangeA, 7u);
    EXPECT_EQ(r.rangeB, 9u);
  };
  script_.Expect(content);
  Outcome out;
  ASSERT_EQ(file_->Download(Path(L"I").c_str(), 7, 9, &Outcome::Keep, nullptr, &out, nullptr), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Download);
  ASSERT_TRUE(out.hasData);
  EXPECT_EQ(out.data, "hel");

  Exchange link = Reply("GET", L"https://dl.example/x?t=1", "lin", 206);
  link.replyHeaders = {{L"Content-Range", L"bytes 7-9/20"}};
  link.check = [](const SentRequest& r) {
    EXPECT_FALSE(r.HasHeader(L"Authorization"));
    EXPECT_EQ(r.rangeA, 7u);
  };
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "", 404))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@content.downloadUrl":"https://dl.example/x?t=1"})"))
      .Expect(link);
  Outcome second;
  ASSERT_EQ(file_->Download(Path(L"I").c_str(), 7, 9, &Outcome::Keep, nullptr, &second, nullptr), S_OK);
  EXPECT_EQ(second.data, "lin");

  // Both fail: the first failure, no report.
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "", 404))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@microsoft.graph.downloadUrl":"https://dl.example/y"})"))
      .Expect(Reply("GET", L"https://dl.example/y", "", 410));
  Outcome third;
  // The link answers 410, yet the 404 of "/content" is what comes back. The tests pass 0, 0 for
  // the range where they want the whole content.
  EXPECT_EQ(file_->Download(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &third, nullptr),
            static_cast<HRESULT>(0x80770404u));
  EXPECT_EQ(third.calls, 0);
}

// What went wrong with "/content" is what a download reports: a body over
// the limit or a refusal is not replaced by the failure of the item's
// download link (none, or one failing too), and a server that timed out is
// not asked again.
TEST_F(CloudTransfer, TheFirstFailureOfADownloadIsTheOneReported) {
  struct Case {
    const char* what;
    // S_OK means no transport failure, so the scripted 503 stands as the answer.
    HRESULT failure;  // of "/content": a transport failure, else a 503
    const char* item;  // nullptr: no fallback request at all
    bool linkFails;
    HRESULT want;
  };
  const Case cases[] = {
      {"over the limit, no link", E_INVALID_DATA, R"({"id":"I"})", false, E_INVALID_DATA},
      {"over the limit, the link refused", E_INVALID_DATA, R"({"id":"I","@content.downloadUrl":"https://dl.example/z"})",
       true, E_INVALID_DATA},
      {"refused, no link", S_OK, R"({"id":"I"})", false, static_cast<HRESULT>(0x80770503u)},
      {"refused, the item unreadable", S_OK, "not json", false, static_cast<HRESULT>(0x80770503u)},
      {"timed out", E_TIMEOUT, nullptr, false, E_TIMEOUT},
  };
  vyrtest::TempDir folder;
  const std::string target = folder / "kept.yaf";
  for (const Case& c : cases) {
    for (const bool memory : {true, false}) {
      // Writes the old contents afresh for each round, so one round cannot hide the damage done by
      // the one before.
      std::ofstream(target, std::ios::binary) << "old contents";
      Exchange content = Reply("GET", Item(L"I") + L"/content", "", 503);
      content.failure = c.failure;
      script_.Expect(content);
      // For the timeout the item is not scripted, as no request may follow the first one.
      if (c.item != nullptr) {
        script_.Expect(Reply("GET", Item(L"I"), c.item));
      }
      if (c.linkFails) {
        script_.Expect(Reply("GET", L"https://dl.example/z", "", 404));
      }
      Outcome out;
      // Both forms of download must agree on the result. The file form takes no callback, so the
      // check of out.calls bears on the memory form and the check of the target's contents on the
      // file form.
      const HRESULT hr = memory ? file_->Download(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &out, nullptr)
                                : conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr,
                                                      webtest::Wide(target).c_str());
      EXPECT_EQ(hr, c.want) << c.what << (memory ? " in memory" : " to a file");
      EXPECT_EQ(out.calls, 0) << c.what;
      EXPECT_EQ(ReadAll(target), "old contents") << c.what;
      EXPECT_EQ(script_.Remaining(), 0u) << c.what;
    }
  }
}

// A download link the server handed out may carry a token anywhere, under
// any name: a refusal that quotes it is traced as status and length only.
TEST_F(CloudTransfer, ARefusedDownloadLinkIsTracedWithoutItsBody) {
  webtest::TraceWatch trace(env_);
  // The same token is placed under several parameter names, in different letter case, and once in
  // the path itself, so a filter that knows certain parameter names would not be enough to pass.
  for (const wchar_t* link : {L"https://dl.example/x?sig=S1GN4TURE-T0KEN", L"https://dl.example/x?token=S1GN4TURE-T0KEN",
                              L"https://dl.example/x?access_token=S1GN4TURE-T0KEN",
                              L"https://dl.example/x?TEMPAUTH=S1GN4TURE-T0KEN", L"https://dl.example/S1GN4TURE-T0KEN/x",
                              L"https://dl.example/x?tempauth=S1GN4TURE-T0KEN"}) {
    const std::string quoted = webtest::Utf8(link);
    const std::string body = R"({"error":{"code":"accessDenied","message":"No access to )" + quoted + R"("}})";
    script_.Expect(Reply("GET", Item(L"I") + L"/content", "", 404))
        .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@content.downloadUrl":")" + quoted + R"("})"))
        .Expect(Reply("GET", link, body, 403));
    const std::string text = trace.Of([&] {
      EXPECT_EQ(file_->Download(Path(L"I").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
                static_cast<HRESULT>(0x80770404u));
    });
    // This line must be present for the two checks after it to mean something: an empty trace
    // would pass them as well. They look for a piece of the token and for words of the server's
    // message, so neither the link nor the rest of the body may appear.
    EXPECT_NE(text.find("an error of " + std::to_string(body.size()) + " bytes with status 403"), std::string::npos)
        << quoted << ":\n" << text;
    EXPECT_EQ(text.find("S1GN4TURE"), std::string::npos) << text;
    EXPECT_EQ(text.find("No access"), std::string::npos) << text;
  }
  EXPECT_EQ(script_.Remaining(), 0u);
}

TEST_F(CloudTransfer, DownloadToFileMakesAFreshFileInTheDownloadFolder) {
  vyrtest::TempDir folder;
  ASSERT_EQ(file_->SetDownloadFolder(webtest::Wide(folder.path()).c_str()), S_OK);
  // The item's own name never becomes the local name.
  Exchange content = Reply("GET", Item(L"I") + L"/content", "file bytes");
  content.check = [&](const SentRequest& r) {
    // rfind with position 0 matches only at the start of the string, so this is a "begins with"
    // test: the body is received into a file inside the chosen folder.
    EXPECT_EQ(r.toFile.rfind(webtest::Wide(folder.path()) + L"/", 0), 0u);
  };
  script_.Expect(content).Expect(Reply("GET", Item(L"I"), R"({"id":"I","size":10})"));
  Outcome out;
  ASSERT_EQ(file_->DownloadToFile(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &out, nullptr), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Download);
  ASSERT_EQ(out.items.size(), 1u);
  // The result reuses the item's webUrl field to carry the path of the local file.
  const std::string local = webtest::Utf8(out.items[0]->webUrl);
  EXPECT_EQ(local.rfind(folder.path() + "/yc~", 0), 0u) << local;
  EXPECT_EQ(ReadAll(local), "file bytes");
  EXPECT_EQ(Names(folder.path()).size(), 1u);

  // A second download gets a name of its own.
  Exchange other = Reply("GET", Item(L"I") + L"/content", "other");
  // This item has no size, so the reply's own length has to vouch for the five bytes of "other".
  // In the first download the item's size of 10 did that.
  other.replyHeaders = {{L"Content-Length", L"5"}};
  script_.Expect(other).Expect(Reply("GET", Item(L"I"), R"({"id":"I"})"));
  Outcome again;
  ASSERT_EQ(file_->DownloadToFile(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &again, nullptr), S_OK);
  // The folder still holds the first file, so a fixed name would collide with it; the first file
  // must also keep its bytes.
  EXPECT_NE(webtest::Utf8(again.items[0]->webUrl), local);
  EXPECT_EQ(ReadAll(local), "file bytes");
  EXPECT_EQ(Names(folder.path()).size(), 2u);
}

// New content must replace the target only once it is complete. The cut reply delivers some bytes
// and then a network error, and the item it falls back to has no link. The target must then be
// untouched, and the folder listing must show no partial file beside it.
TEST_F(CloudTransfer, ACutDownloadLeavesTheOldFileAndNothingElse) {
  vyrtest::TempDir folder;
  const std::string target = folder / "kept.yaf";
  std::ofstream(target, std::ios::binary) << "old contents";
  Exchange cut = Reply("GET", Item(L"I") + L"/content", "half of the new");
  cut.failure = E_WQ_UNKNOWN_NETWORK_ERROR;
  script_.Expect(cut).Expect(Reply("GET", Item(L"I"), R"({"id":"I"})"));
  EXPECT_TRUE(FAILED(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str())));
  EXPECT_EQ(ReadAll(target), "old contents");
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"kept.yaf"});

  script_.Expect(Reply("GET", Item(L"I") + L"/content", "the new contents"))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","size":16})"));
  // The same target with a whole reply: 16 bytes, as the item's size says, so the old contents are
  // replaced and again nothing is left beside them.
  ASSERT_EQ(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str()), S_OK);
  EXPECT_EQ(ReadAll(target), "the new contents");
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"kept.yaf"});

  // A cut download to a fresh file leaves no file at all.
  ASSERT_EQ(file_->SetDownloadFolder(webtest::Wide(folder.path()).c_str()), S_OK);
  script_.Expect(cut).Expect(Reply("GET", Item(L"I"), R"({"id":"I"})"));
  Outcome out;
  EXPECT_TRUE(FAILED(file_->DownloadToFile(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &out, nullptr)));
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"kept.yaf"});
}

// A download into a FIFO: with a reader it takes the bytes, without one it
// is refused at once; either way it stays a FIFO and nothing is left
// beside it.
TEST_F(CloudTransfer, ADownloadIntoAFifoNeverReplacesIt) {
  vyrtest::TempDir folder;
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool withReader : {true, false}) {
    SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
    // Opened without blocking, a read end succeeds even though no writer exists yet. It has to be
    // open before the download starts, because a non-blocking open for writing fails with ENXIO
    // while a FIFO has no reader.
    const int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    script_.Expect(Reply("GET", Item(L"I") + L"/content", "new bytes"))
        .Expect(Reply("GET", Item(L"I"), R"({"id":"I","size":9})"));
    EXPECT_EQ(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(fifo).c_str()),
              withReader ? S_OK : WQHR_FromErrno(ENXIO));
    if (reader >= 0) {
      char got[32] = {};
      // The nine bytes wait in the pipe buffer after the download has returned, so one process can
      // play both sides in turn. The zeroed buffer ends the text for the comparison that follows.
      EXPECT_EQ(read(reader, got, sizeof got), 9);
      EXPECT_EQ(std::string(got), "new bytes");
      // Must be closed before the next round, which counts on the FIFO having no reader.
      close(reader);
    }
    struct stat st {};
    // lstat looks at the name itself; the type check shows that the FIFO was written to and not
    // swapped for a regular file.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"fifo"});
  }
  EXPECT_EQ(script_.Remaining(), 0u);
}

// A download whose folder another user's process may write and search but
// not read: the new file is in place, but its name could not be made to
// last, and the download says so.
TEST_F(CloudTransfer, ADownloadWhoseFolderCannotBeSyncedFails) {
  // Root is needed to give the folder away and to take on another user's identity.
  if (geteuid() != 0) {
    GTEST_SKIP() << "acts as a second user";
  }
  vyrtest::TempDir folder;
  const std::string inner = folder / "write-only";
  // Write and search without read: files can be created and renamed inside, but the folder itself
  // cannot be opened for reading, which syncing it requires.
  ASSERT_EQ(mkdir(inner.c_str(), 0300), 0);
  ASSERT_EQ(chown(inner.c_str(), 65534, 65534), 0);
  // The other user has to pass through the outer folder to reach the inner one, so search
  // permission is opened to everybody.
  ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
  const std::string target = inner + "/new.yaf";
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  // Giving up root cannot be undone within a process, so the download runs in a child.
  // Expectations recorded there would be lost to the parent, hence the bare result goes back
  // through the pipe and is judged here.
  const pid_t child = vyrtest::ForkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    script_.Expect(Reply("GET", Item(L"I") + L"/content", "new bytes"))
        .Expect(Reply("GET", Item(L"I"), R"({"id":"I","size":9})"));
    // Stays in place if the change of identity fails, so that case is not mistaken for the
    // expected EACCES.
    HRESULT hr = E_UNEXPECTED;
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Setting the real, effective and saved ids together leaves no way back to root.
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      hr = conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str());
    }
    // _exit leaves without running destructors or the rest of the test program in the child. The
    // exit code tells whether the result was written in full.
    _exit(write(result[1], &hr, sizeof hr) == sizeof hr ? 0 : 1);
  }
  // With the parent's copy of the write end closed, the read below sees the end of the pipe if the
  // child dies without writing; otherwise it would wait forever.
  close(result[1]);
  HRESULT hr = S_OK;
  EXPECT_EQ(read(result[0], &hr, sizeof hr), static_cast<ssize_t>(sizeof hr));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The download fails although the new file is complete and in place under its final name, with
  // no temporary file beside it. The parent is still root, so it can list and read the folder.
  EXPECT_EQ(hr, WQHR_FromErrno(EACCES));
  EXPECT_EQ(ReadAll(target), "new bytes");
  EXPECT_EQ(Names(inner), std::vector<std::string>{"new.yaf"});
}

TEST_F(CloudTransfer, ABodyOfAnotherLengthThanTheItemLeavesTheOldFile) {
  // The transport took a cut reply for a whole one: the reply's own length
  // or the item's size tells, in memory as on disk. A reply that only the
  // server's close ended, of an item without a size, cannot be told whole.
  vyrtest::TempDir folder;
  const std::string target = folder / "kept.yaf";
  std::ofstream(target, std::ios::binary) << "old contents";
  std::string expected = "old contents";
  struct Case {
    std::string body;
    const char* item;
    webtest::Headers headers;
    bool lengthRefuses;  // refused on the reply's headers, before the item is asked
    bool whole;
  };
  const webtest::Headers closed;
  const webtest::Headers length24 = {{L"Content-Length", L"24"}};
  // 24 characters, matching the length and size used in the table; "half of the n" has 13.
  const std::string whole24 = "the whole new contents!!";
  // Several refused rows come close to passing. Of two lengths, 13 and 24, the first fits the
  // body, but they disagree. "13x" starts with the right number but is not one. The size "18"
  // equals the length of its body but is a string, so it does not count. A matching length of 24
  // does not outweigh an item size of 30. Among the accepted rows, chunked framing marks its own
  // end, so it can stand in for both a length and a size.
  const Case cases[] = {
      {"half of the n", R"({"id":"I","size":24})", closed, false, false},
      {"longer than the item says", R"({"id":"I","size":24})", closed, false, false},
      {"", R"({"id":"I","size":24})", closed, false, false},
      {whole24, R"({"id":"I","size":24})", closed, false, true},
      {"half of the n", R"({"id":"I"})", length24, true, false},
      {"half of the n", R"({"id":"I"})", {{L"content-length", L"24"}}, true, false},
      {"half of the n", R"({"id":"I"})", {{L"Content-Length", L"13"}, length24[0]}, true, false},
      {"half of the n", R"({"id":"I"})", {{L"Content-Length", L"13x"}}, true, false},
      {whole24, R"({"id":"I","size":30})", length24, false, false},
      {"no size, no length", R"({"id":"I"})", closed, false, false},
      {"no size, no length", R"({"id":"I","size":"18"})", closed, false, false},
      {whole24, R"({"id":"I"})", length24, false, true},
      {"chunked, no size", R"({"id":"I"})", {{L"Transfer-Encoding", L"Chunked"}}, false, true},
      // The length counts the packed bytes the request object unpacked.
      {whole24, R"({"id":"I","size":24})", {{L"Content-Length", L"9"}, {L"Content-Encoding", L"gzip"}}, false, true},
  };
  for (const Case& c : cases) {
    Exchange content = Reply("GET", Item(L"I") + L"/content", c.body);
    content.replyHeaders = c.headers;
    for (const bool memory : {false, true}) {
      script_.Expect(content);
      // When the headers already refuse the reply, no item request may follow, so none is
      // scripted.
      if (!c.lengthRefuses) {
        script_.Expect(Reply("GET", Item(L"I"), c.item));
      }
      HRESULT hr;
      Outcome out;
      if (memory) {
        hr = file_->Download(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &out, nullptr);
        EXPECT_EQ(out.calls, c.whole ? 1 : 0) << c.body;
        EXPECT_EQ(out.data, c.whole ? c.body : "") << c.body;
      } else {
        hr = conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str());
        // Accepted content becomes what the following rows must find on disk. After the fourth row
        // the file holds the 24 bytes, and each refusal after it must leave those, not the
        // original text.
        if (c.whole) {
          expected = c.body;
        }
        EXPECT_EQ(ReadAll(target), expected) << c.body;
        EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"kept.yaf"}) << c.body;
      }
      EXPECT_EQ(hr, c.whole ? S_OK : E_INVALID_DATA) << c.body << (memory ? " in memory" : " to a file");
      EXPECT_EQ(script_.Remaining(), 0u) << c.body;
    }
  }
  // An item the server cannot describe keeps the old file too.
  std::ofstream(target, std::ios::binary) << "old contents";
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "new")).Expect(Reply("GET", Item(L"I"), "", 500));
  // The three bytes arrived whole, but without a length in the reply and with the item request
  // failing there is nothing to measure them by, so they are not put in place.
  EXPECT_TRUE(FAILED(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str())));
  EXPECT_EQ(ReadAll(target), "old contents");
  // A range is held to the range its reply names, not to the item.
  Exchange part = Reply("GET", Item(L"I") + L"/content", "part", 206);
  part.replyHeaders = {{L"Content-Range", L"bytes 2-5/10"}};
  script_.Expect(part);
  // Bytes 2 to 5 are four, as many as "part" has. No item request is scripted: the item's full
  // size would say nothing about a part.
  EXPECT_EQ(conn_->DownloadInto(Path(L"I").c_str(), 2, 5, nullptr, webtest::Wide(target).c_str()), S_OK);
  EXPECT_EQ(ReadAll(target), "part");
  EXPECT_EQ(script_.Remaining(), 0u);
}

TEST_F(CloudTransfer, ARedirectIsNoContentAndALinkPathIsOneOfTheSite) {
  vyrtest::TempDir folder;
  const std::string target = folder / "kept.yaf";
  std::ofstream(target, std::ios::binary) << "old contents";
  // A redirect nobody followed: its page is not the file; the item's link,
  // a path, is a path of the site, and redirects too.
  Exchange moved = Reply("GET", Item(L"I") + L"/content", "<html>moved</html>", 302);
  moved.replyHeaders = {{L"Location", L"https://login.example/"}};
  Exchange linkMoved = moved;
  // The link's path begins at the host and already includes "/sites/team", so it must be joined to
  // the host and not to the site's URL, or that piece would appear twice.
  linkMoved.url = std::wstring(webtest::kCloudSite) + L"/_api/v2.0/download/I";
  script_.Expect(moved)
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@content.downloadUrl":"/sites/team/_api/v2.0/download/I"})"))
      .Expect(linkMoved);
  EXPECT_EQ(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str()),
            static_cast<HRESULT>(0x80770302u));
  EXPECT_EQ(ReadAll(target), "old contents");
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"kept.yaf"});
  // The last request went to the site itself, so it carries the token, unlike the links to other
  // hosts in the tests above.
  EXPECT_EQ(script_.Sent().back().Header(L"Authorization"), L"Bearer tok");

  // A link to another host by a scheme-relative path is not followed.
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "", 404))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@content.downloadUrl":"//cdn.example/I"})"));
  // "//cdn.example/I" starts with a slash like a path of the site but names a host. No request for
  // it is scripted, and the 404 of "/content" is reported.
  EXPECT_EQ(file_->Download(Path(L"I").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            static_cast<HRESULT>(0x80770404u));
  EXPECT_EQ(script_.Remaining(), 0u);
}

TEST_F(CloudTransfer, AFullDiskOrAPlantedLinkLeavesTheTargetSound) {
  // A small file system of its own (the test runs in a private mount
  // namespace): the new content does not fit.
  vyrtest::TempDir scratch;
  const std::string disk = scratch / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  // The file system holds 64 KiB and the reply is 256 KiB, so writing fails partway with the
  // target on the same full disk.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"), 0) << strerror(errno);
  const std::string target = disk + "/kept.yaf";
  std::ofstream(target, std::ios::binary) << "old contents";
  script_.Expect(Reply("GET", Item(L"I") + L"/content", std::string(256 * 1024, 'x')))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I"})"));
  EXPECT_TRUE(FAILED(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(target).c_str())));
  EXPECT_EQ(ReadAll(target), "old contents");
  // The partial file must be gone as well, or it would go on filling the disk.
  EXPECT_EQ(Names(disk), std::vector<std::string>{"kept.yaf"});
  // A lazy unmount detaches the file system even if something still holds it open. The empty
  // "disk" folder stays behind, which is why the last listing of this test names it.
  umount2(disk.c_str(), MNT_DETACH);

  // A link planted where the file goes is neither written through nor
  // replaced: the download is refused and leaves nothing beside it.
  const std::string elsewhere = scratch / "elsewhere";
  std::ofstream(elsewhere, std::ios::binary) << "not yours";
  const std::string link = scratch / "link.yaf";
  ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "fresh")).Expect(Reply("GET", Item(L"I"), R"({"size":5})"));
  // The item's size of 5 fits "fresh", so the link is the reason for the refusal and not a length
  // mismatch.
  ASSERT_EQ(conn_->DownloadInto(Path(L"I").c_str(), 0, 0, nullptr, webtest::Wide(link).c_str()), E_BAD_PATHNAME);
  struct stat st {};
  // lstat does not follow the link, so this sees whether the link itself is still there; the check
  // after it reads the file it points to.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(elsewhere), "not yours");
  std::vector<std::string> names = Names(scratch.path());
  // readdir gives no fixed order, so the three names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"disk", "elsewhere", "link.yaf"}));
}

TEST_F(CloudTransfer, OnlyWebUrlsFromRepliesAreFollowed) {
  // A download link or an upload URL of another scheme is never requested;
  // the download reports what "/content" failed with.
  script_.Expect(Reply("GET", Item(L"I") + L"/content", "", 404))
      .Expect(Reply("GET", Item(L"I"), R"({"id":"I","@content.downloadUrl":"file:///etc/shadow"})"));
  EXPECT_EQ(file_->Download(Path(L"I").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            static_cast<HRESULT>(0x80770404u));
  WQBstr data = WQBSTR_AllocBytes("abc", 3);
  script_.Expect(Reply("GET", Item(L"F"), "{}"))
      .Expect(Digest())
      .Expect(Reply("POST", Item(L"F") + L":/x:/createUploadSession", R"({"uploadUrl":"ftp://upload.example/s"})"));
  // The session request succeeds, but its upload URL is unusable. That counts as a bad reply, and
  // neither a chunk nor a DELETE may go to the URL.
  EXPECT_EQ(file_->UploadData(data, Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr, nullptr), E_INVALID_DATA);
  WQBSTR_Free(data);
  EXPECT_EQ(script_.Remaining(), 0u);
}

}  // namespace

}  // namespace cloud_transfer_test
