// The bucket agent against a store that does not keep its word, each world
// a transport in front of moto: it keeps other bytes than a PUT or a
// multipart upload sent (and drops their checksums), its GET answers half
// the object or another body, its HEAD states another size, it refuses a
// delete, or the agent is killed at a step of a removal. Each row says what
// survives in the bucket and what the next run says.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "tests/tools/qv5_tier/support.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier {
namespace {

using test::FakeEngine;

// The key a request names under its bucket, and its query.
struct Target {
  std::string key, query;
};
Target target_of(const HttpRequest& r, const std::string& bucket) {
  const std::string marker = "/" + bucket;
  size_t at = r.url.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  const size_t q = r.url.find('?', at);
  std::string path = r.url.substr(at, q == std::string::npos ? std::string::npos : q - at);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return {path, q == std::string::npos ? "" : r.url.substr(q + 1)};
}

Bytes body_of(const HttpRequest& r) {
  if (r.body_fd < 0) return r.body;
  Bytes out(r.body_length, '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(r.body_fd, out.data() + done, out.size() - done, static_cast<off_t>(r.body_offset + done));
    if (n <= 0) throw OSError(EIO, "request body");
    done += static_cast<size_t>(n);
  }
  return out;
}

void drop_header(HttpHeaders& h, const std::string& name) {
  std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
}
void set_header(HttpHeaders& h, const std::string& name, const std::string& value) {
  drop_header(h, name);
  h.emplace_back(name, value);
}

// A request sent with `body` in place of its own, its checksums dropped:
// what a store that checks none of them keeps.
HttpResponse send_with_body(HttpRequest r, Bytes body) {
  drop_header(r.headers, "x-amz-checksum-sha256");
  drop_header(r.headers, "x-amz-sdk-checksum-algorithm");
  drop_header(r.headers, "x-amz-checksum-algorithm");
  set_header(r.headers, "x-amz-content-sha256", sha256_hex(body));
  r.body = std::move(body);
  r.body_fd = -1;
  r.body_length = 0;
  return http_exchange(r);
}

// A GET whose answer body is what `change` makes of the store's, its
// Content-Length honest for that (and, with `drop_checksums`, without the
// checksums the store sent).
HttpResponse get_changed(const HttpRequest& r, const std::function<Bytes(Bytes)>& change, bool drop_checksums) {
  const UniqueFd mem(::memfd_create("far-side", MFD_CLOEXEC));
  HttpRequest inner = r;
  inner.reply_fd = mem.get();
  HttpResponse resp = http_exchange(inner);
  if (resp.status != 200) return resp;
  Bytes got(static_cast<size_t>(::lseek(mem.get(), 0, SEEK_END)), '\0');
  if (::pread(mem.get(), got.data(), got.size(), 0) != static_cast<ssize_t>(got.size())) throw OSError(EIO, "memfd");
  const Bytes body = change(std::move(got));
  if (::write(r.reply_fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) throw OSError(EIO, "reply");
  for (auto& [name, value] : resp.headers)
    if (name == "content-length") value = std::to_string(body.size());
  if (drop_checksums)
    std::erase_if(resp.headers, [](const auto& kv) { return kv.first.starts_with("x-amz-checksum-"); });
  return resp;
}

enum class World {
  honest,
  put_other_bytes,        // a PUT of the archive is kept with one byte changed
  multipart_other_bytes,  // a part of the archive's multipart upload is kept changed
  get_half,               // the object's GET answers its first half
  get_other_body,         // the object's GET answers another body of its length
  head_other_size,        // the object's HEAD states one byte more
  archive_head_other_size,  // the archive's HEAD states one byte more
  delete_refused,         // the object's DELETE is refused (403)
  archive_get_half,       // the archive's GET (its read-back) answers its first half
  archive_get_fails,      // the archive's GET (its read-back) fails (503)
  no_etag_changed,        // the store states no ETag (nor checksum) for the object, and its GET changes a byte
  weak_etag_changed,      // the store states a weak ETag W/"..." for it, and its GET changes a byte
  token_repeats,          // the listing says it goes on, always with the same continuation token
  delete_nothing,         // the object's DELETE is answered 204, and nothing is removed
};

// The ETag the far side states for the object in its world ("" for none).
std::string stated_etag(World w, const std::string& etag) {
  if (w == World::no_etag_changed) return "";
  if (w == World::weak_etag_changed) return "W/" + etag;
  return etag;
}

// A listing as the far side gives it: the ETags it states, and (repeating
// its token) a page that always says more follows.
std::string edited_listing(World w, std::string xml) {
  if (w == World::no_etag_changed || w == World::weak_etag_changed) {
    for (size_t at = 0; (at = xml.find("<ETag>", at)) != std::string::npos;) {
      if (w == World::weak_etag_changed) {
        xml.insert(at + 6, "W/");
        at += 8;
      } else {
        xml.erase(at, xml.find("</ETag>", at) + 7 - at);
      }
    }
  }
  if (w == World::token_repeats) {
    const std::string plain = "<IsTruncated>false</IsTruncated>";
    if (const size_t at = xml.find(plain); at != std::string::npos)
      xml.replace(at, plain.size(), "<IsTruncated>true</IsTruncated><NextContinuationToken>again</NextContinuationToken>");
  }
  return xml;
}

struct FarSide {
  World world = World::honest;
  std::string bucket, object;
  // Called with "METHOD KEY" after each exchange; the killed rows end the
  // process there.
  std::function<void(const std::string&)> after;

  HttpResponse operator()(const HttpRequest& r) const {
    const Target t = target_of(r, bucket);
    const bool archive = t.key == object + ".qv5";
    const bool original = t.key == object;
    HttpResponse resp;
    if (world == World::put_other_bytes && archive && r.method == "PUT") {
      Bytes b = body_of(r);
      b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20);
      resp = send_with_body(r, std::move(b));
    } else if (world == World::multipart_other_bytes && archive && r.method == "PUT" &&
               t.query.find("partNumber=1&") != std::string::npos) {
      Bytes b = body_of(r);
      b[7] = static_cast<char>(b[7] ^ 0x20);
      resp = send_with_body(r, std::move(b));
    } else if (world == World::multipart_other_bytes && archive && r.method == "PUT") {
      resp = send_with_body(r, body_of(r));
    } else if (world == World::multipart_other_bytes && archive && r.method == "POST") {
      // The start declares no checksum and the completion names none.
      HttpRequest plain = r;
      drop_header(plain.headers, "x-amz-checksum-algorithm");
      std::string body = plain.body;
      for (size_t at; (at = body.find("<ChecksumSHA256>")) != std::string::npos;)
        body.erase(at, body.find("</ChecksumSHA256>", at) + 17 - at);
      set_header(plain.headers, "x-amz-content-sha256", sha256_hex(body));
      plain.body = body;
      resp = http_exchange(plain);
    } else if (world == World::archive_get_half && archive && r.method == "GET" && r.reply_fd >= 0) {
      resp = get_changed(r, [](Bytes b) { return b.substr(0, b.size() / 2); }, true);
    } else if (world == World::archive_get_fails && archive && r.method == "GET") {
      resp.status = 503;
      resp.reason = "Service Unavailable";
      resp.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>ServiceUnavailable</Code>"
                  "<Message>Please reduce your request rate.</Message></Error>";
    } else if (world == World::get_half && original && r.method == "GET" && r.reply_fd >= 0) {
      resp = get_changed(r, [](Bytes b) { return b.substr(0, b.size() / 2); }, false);
    } else if (world == World::get_other_body && original && r.method == "GET" && r.reply_fd >= 0) {
      resp = get_changed(r, [](Bytes b) {
        for (char& c : b) c = c == 'q' ? 'p' : c;
        return b;
      }, true);
    } else if (((world == World::head_other_size && original) || (world == World::archive_head_other_size && archive)) &&
               r.method == "HEAD") {
      resp = http_exchange(r);
      for (auto& [name, value] : resp.headers)
        if (name == "content-length") value = std::to_string(std::stoull(value) + 1);
    } else if ((world == World::no_etag_changed || world == World::weak_etag_changed) && original &&
               r.method == "GET" && r.reply_fd >= 0) {
      resp = get_changed(r, [](Bytes b) {
        b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1);
        return b;
      }, true);
      for (auto& [name, value] : resp.headers)
        if (name == "etag") value = stated_etag(world, value);
      std::erase_if(resp.headers, [](const auto& kv) { return kv.first == "etag" && kv.second.empty(); });
    } else if ((world == World::no_etag_changed || world == World::weak_etag_changed) && original &&
               r.method == "HEAD") {
      resp = http_exchange(r);
      for (auto& [name, value] : resp.headers)
        if (name == "etag") value = stated_etag(world, value);
      std::erase_if(resp.headers, [](const auto& kv) { return kv.first == "etag" && kv.second.empty(); });
    } else if (t.key.empty() && r.method == "GET" && t.query.find("list-type=2") != std::string::npos &&
               t.query.find("prefix=.qv5_tier_locks") == std::string::npos) {
      // The listing asked for the first page, whatever token came: a store
      // that goes round answers the same page again.
      HttpRequest first = r;
      if (world == World::token_repeats) {
        const size_t at = first.url.find("continuation-token=");
        if (at != std::string::npos) {
          const size_t end = first.url.find('&', at);
          first.url.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
          if (first.url.back() == '&' || first.url.back() == '?') first.url.pop_back();
        }
      }
      resp = http_exchange(first);
      if (resp.status == 200) resp.body = edited_listing(world, resp.body);
    } else if (world == World::delete_nothing && original && r.method == "DELETE") {
      resp.status = 204;
      resp.reason = "No Content";
    } else if (world == World::delete_refused && original && r.method == "DELETE") {
      resp.status = 403;
      resp.reason = "Forbidden";
      resp.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                  "<Message>Access Denied</Message></Error>";
    } else {
      resp = http_exchange(r);
    }
    if (after) after(r.method + " " + t.key);
    return resp;
  }
};

struct Row {
  const char* name;
  World world;
  bool delete_original;
  const char* kill_after;  // "METHOD KEY": the first run is killed right after that exchange ("" none)
  bool multipart;
  // After the first run:
  bool original_stays;
  bool archive_stays;      // the archive stands, and decodes to the original
  const char* said;        // a piece of the first run's lines ("" when killed)
  bool failed;             // its summary names an object not done
  const char* ledger_last; // the action of the ledger's last line ("" none)
  // The next run, over the same store (after a new object was put at the
  // key, when `between` is given):
  const char* between;
  const char* next_said;
  bool next_failed;
  bool original_after_next;
  // The archive holds the bytes the GET gave, not the object's: tiered from
  // a download nothing could check, its original kept.
  bool archive_of_other_bytes = false;
};

class FarSideTest : public ::testing::Test {
 protected:
  s3::S3Client client{test::moto_options()};
  FakeEngine fake;

  std::optional<Bytes> get(const std::string& bucket, const std::string& key) {
    auto o = client.get_small(bucket, key, 64 << 20);
    return o ? std::optional<Bytes>(o->body) : std::nullopt;
  }
  std::string last_action(const std::string& bucket) {
    const auto body = get(bucket, std::string(LEDGER_KEY));
    if (!body) return "";
    std::string_view text = *body;
    text.remove_suffix(1);
    const size_t nl = text.rfind('\n');
    return json_loads(text.substr(nl == std::string_view::npos ? 0 : nl + 1))["action"].get<std::string>();
  }
  // One scan with the far side in `world`: its lines.
  std::vector<std::string> scan(const std::string& bucket, const FarSide& far, bool del, bool multipart,
                                const std::string& prefix = "") {
    s3::ClientOptions o = test::moto_options();
    if (multipart) {
      o.multipart_threshold = 5 << 20;
      o.part_size = 5 << 20;
    }
    o.transport = far;
    s3::S3Client agent(o);
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = del;
    so.prefix = prefix;
    so.store = test::moto_url();
    std::vector<std::string> lines;
    const EngineOps engine = fake.ops();
    try {
      run_once(agent, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    } catch (const Error& e) {
      // As the program ends such a run: not done.
      lines.push_back("scan error, not done (failed): " + e.describe());
    }
    return lines;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(FarSideTest, WhatSurvivesAndWhatTheNextRunSays) {
  const char* const KEPT_BACK = "read back from the store holds other bytes than were uploaded";
  // No ledger at all yet: nothing tells whose the archive is, and the run stops.
  const char* const NO_LEDGER = "but its ledger .qv5_tier_ledger.jsonl is not there";
  const std::vector<Row> rows = {
      {"a PUT kept with a byte changed, deleting", World::put_other_bytes, true, "", false,
       true, false, KEPT_BACK, true, "original_kept", "", KEPT_BACK, true, true},
      {"a PUT kept with a byte changed, keeping", World::put_other_bytes, false, "", false,
       true, false, KEPT_BACK, true, "", "", KEPT_BACK, true, true},
      {"a multipart upload kept with a byte changed", World::multipart_other_bytes, true, "", true,
       true, false, KEPT_BACK, true, "original_kept", "", KEPT_BACK, true, true},
      {"a GET answering half the object", World::get_half, true, "", false,
       true, false, "its GET gave 3,500 bytes, the store states 7,000", true, "", "",
       "its GET gave 3,500 bytes, the store states 7,000", true, true},
      {"a GET answering another body of the same length", World::get_other_body, true, "", false,
       true, false, "its bytes give neither the MD5 nor the SHA-256 its ETag", true, "", "",
       "its bytes give neither the MD5 nor the SHA-256 its ETag", true, true},
      {"a HEAD stating another size", World::head_other_size, true, "", false,
       true, true, "original KEPT: a.csv (the store states 7,001 bytes for it, 7,000 were read)", true,
       "original_kept", "", "original KEPT: a.csv (the store states 7,001 bytes for it, 7,000 were tiered)", true,
       true},
      {"a DELETE refused", World::delete_refused, true, "", false,
       true, true, "original KEPT: a.csv (S3Error: DeleteObject", true, "original_kept", "",
       "original KEPT: a.csv (S3Error: DeleteObject", true, true},
      // A read-back that is not the archive uploaded keeps the original,
      // whatever the store holds; one that fails ends the scan before
      // anything rests on the archive.
      {"the archive's read-back answering its first half", World::archive_get_half, true, "", false,
       true, false, "a.csv.qv5 read back from the store holds 3,500 bytes, 7,001 were uploaded", true,
       "original_kept", "", "read back from the store holds 3,500 bytes", true, true},
      // The run takes back the archive it could not vouch for.
      {"the archive's read-back failing", World::archive_get_fails, true, "", false,
       true, false, "scan error, not done (failed)", true, "", "", "scan error, not done (failed)", true, true},
      // A run killed before its record leaves an archive no record names: not
      // the agent's to replace. It is named, and the original stays.
      {"killed after the archive's upload", World::honest, true, "PUT a.csv.qv5", false,
       true, true, "", false, "", "", NO_LEDGER, true, true},
      {"killed after the archive was read back", World::honest, true, "GET a.csv.qv5", false,
       true, true, "", false, "", "", NO_LEDGER, true, true},
      {"killed after the ledger's promise", World::honest, true, "PUT .qv5_tier_ledger.jsonl", false,
       true, true, "", false, "tiered", "", "finished: a.csv  [original deleted]", false, false},
      {"a HEAD stating another size for the archive of an original deleted, and a new object at its key",
       World::archive_head_other_size, true, "", false, false, true, "tiered a.csv", false, "tiered",
       "new bytes\n", "a.csv.qv5 holds an earlier version whose original was deleted; not replaced (the store states "
       "7,002 bytes for it, the ledger 7,001)", true, true},
      {"killed after the original's delete", World::honest, true, "DELETE a.csv", false,
       false, true, "", false, "tiered", "", "== tiered 0 object(s); reclaimed 0 bytes ==", false, false},
      // A download no digest of the store vouches for may be tiered, but is no
      // ground for a delete: the original stays, and every run says so.
      {"no ETag and no checksum, a GET with a byte changed", World::no_etag_changed, true, "", false,
       true, true,
       "original KEPT: a.csv (the store states no ETag and no full-object checksum for it: its download could not "
       "be checked",
       true, "original_kept", "", "original KEPT: a.csv (it was tiered from a download no digest of the store vouched for)",
       true, true, true},
      {"a weak ETag, a GET with a byte changed", World::weak_etag_changed, true, "", false,
       true, true, "original KEPT: a.csv (the store states a weak ETag W/", true, "original_kept", "",
       "original KEPT: a.csv (it was tiered from a download no digest of the store vouched for)", true, true, true},
      {"a weak ETag, keeping", World::weak_etag_changed, false, "", false,
       true, true, "tiered a.csv", false, "tiered", "", "skip (already tiered): a.csv", false, true, true},
      // A scan ends at a token it was given before, naming the store; what it
      // tiered before that stands recorded.
      {"a continuation token given twice", World::token_repeats, true, "", false,
       false, true, "gave the continuation token 'again' a second time in its listing of bucket", true, "tiered", "",
       "gave the continuation token 'again' a second time", true, false},
      // A DELETE counts only once a HEAD finds the object gone.
      {"a DELETE answered 204 that removed nothing", World::delete_nothing, true, "", false,
       true, true, "original KEPT: a.csv (RuntimeError: the store answered its DELETE with success, yet a HEAD still "
       "finds it (ETag ", true, "original_kept", "",
       "original KEPT: a.csv (RuntimeError: the store answered its DELETE with success, yet a HEAD still finds it",
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bucket = test::make_bucket(client);
    Bytes data;
    const size_t size = row.multipart ? (6u << 20) : 7000u;
    for (size_t i = 0; data.size() < size; ++i) data += "q" + std::to_string(i * 7919 % 100003) + ",";
    data.resize(size);
    client.put_small(bucket, "a.csv", data, {});
    FarSide far{row.world, bucket, "a.csv", {}};

    std::vector<std::string> lines;
    if (*row.kill_after) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        far.after = [&](const std::string& step) {
          if (step == row.kill_after) ::_exit(9);
        };
        try {
          scan(bucket, far, row.delete_original, row.multipart);
        } catch (...) {
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 9) {
        ADD_FAILURE() << "the run did not reach its step";
        continue;
      }
    } else {
      lines = scan(bucket, far, row.delete_original, row.multipart);
      EXPECT_NE(joined(lines).find(row.said), std::string::npos) << joined(lines);
      EXPECT_EQ(lines.back().find("failed") != std::string::npos, row.failed) << lines.back();
    }
    // The original is deleted only once the store holds an archive that
    // decodes to it; no archive that does not stays behind.
    EXPECT_EQ(get(bucket, "a.csv").has_value(), row.original_stays);
    if (const auto original = get(bucket, "a.csv")) {
      EXPECT_EQ(*original, data);
    }
    const std::optional<Bytes> archive = get(bucket, "a.csv.qv5");
    EXPECT_EQ(archive.has_value(), row.archive_stays);
    if (archive && !row.archive_of_other_bytes) {
      EXPECT_EQ(*archive, "Z" + data) << "an archive that does not hold the object stands";
    }
    EXPECT_EQ(last_action(bucket), row.ledger_last);

    // The next run meets the same store (healed of a kill): what it says.
    far.after = nullptr;
    if (*row.between) client.put_small(bucket, "a.csv", row.between, {});
    const std::vector<std::string> next = scan(bucket, far, true, row.multipart);
    EXPECT_NE(joined(next).find(row.next_said), std::string::npos) << joined(next);
    EXPECT_EQ(next.back().find("failed") != std::string::npos, row.next_failed) << next.back();
    EXPECT_EQ(get(bucket, "a.csv").has_value(), row.original_after_next);
    if (const auto archive_now = get(bucket, "a.csv.qv5"); archive_now && !row.archive_of_other_bytes) {
      EXPECT_EQ(*archive_now, "Z" + data);
    }
  }
}

}  // namespace
}  // namespace qv5::tier
