// Listing pages over a key list: paging by token, start-after and marker
// reaches every key exactly once, delimiters roll keys up into common
// prefixes, and the parameters are checked.
#include "services/s3_common/listing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qv5::s3 {
namespace {

ListRequest request(const std::map<std::string, std::string>& q) {
  auto parsed = parse_list_request(q);
  EXPECT_TRUE(std::holds_alternative<ListRequest>(parsed));
  return std::get<ListRequest>(parsed);
}

// Every entry of every page, following the continuation the way a client
// does (v2 token or v1 NextMarker), with the number of pages.
std::pair<std::vector<std::string>, int> walk(const std::vector<std::string>& keys,
                                              std::map<std::string, std::string> q) {
  std::vector<std::string> seen;
  int pages = 0;
  while (true) {
    const ListRequest r = request(q);
    const BucketPage page = list_page(keys, r);
    ++pages;
    EXPECT_LE(page.keys.size() + page.common_prefixes.size(), static_cast<size_t>(r.max_keys));
    for (size_t i : page.keys) seen.push_back(keys[i]);
    for (const std::string& p : page.common_prefixes) seen.push_back(p);
    if (!page.truncated) break;
    if (r.v2)
      q["continuation-token"] = continuation_token(page.last);
    else
      q["marker"] = page.last;
    if (pages > 10000) break;
  }
  std::sort(seen.begin(), seen.end());
  return {seen, pages};
}

std::vector<std::string> tree() {
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("a/" + std::to_string(100 + i));
  for (int i = 0; i < 5; ++i) keys.push_back("a/sub/" + std::to_string(i));
  keys.push_back("a/sub2/x");
  keys.push_back("a/");
  keys.push_back("b");
  keys.push_back("c/d/e");
  keys.push_back("c%d");
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(Listing, PagingReachesEveryKeyOnce) {
  const std::vector<std::string> keys = tree();
  for (const char* type : {"2", "1"}) {
    for (int max_keys : {1, 2, 7, 1000}) {
      SCOPED_TRACE(std::string("list-type=") + type + " max-keys=" + std::to_string(max_keys));
      const auto [seen, pages] = walk(keys, {{"list-type", type}, {"max-keys", std::to_string(max_keys)}});
      EXPECT_EQ(seen, keys);
      EXPECT_EQ(pages, static_cast<int>((keys.size() + max_keys - 1) / max_keys));
      // With a prefix and a delimiter: one level.
      const auto [level, _] =
          walk(keys, {{"list-type", type}, {"max-keys", std::to_string(max_keys)}, {"prefix", "a/"}, {"delimiter", "/"}});
      std::vector<std::string> expected;
      for (int i = 0; i < 30; ++i) expected.push_back("a/" + std::to_string(100 + i));
      expected.push_back("a/sub/");
      expected.push_back("a/sub2/");
      std::sort(expected.begin(), expected.end());
      expected.insert(expected.begin(), "a/");  // the key "a/" itself has no delimiter after the prefix
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(level, expected);
    }
  }
}

TEST(Listing, TopLevelCommonPrefixesAndResumePoints) {
  const std::vector<std::string> keys = tree();
  BucketPage page = list_page(keys, request({{"delimiter", "/"}}));
  std::vector<std::string> names;
  for (size_t i : page.keys) names.push_back(keys[i]);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c%d"}));
  EXPECT_EQ(page.common_prefixes, (std::vector<std::string>{"a/", "c/"}));
  EXPECT_FALSE(page.truncated);

  // A page ending on a common prefix resumes after every key under it.
  page = list_page(keys, request({{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1"}}));
  EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"a/"});
  EXPECT_TRUE(page.truncated);
  page = list_page(keys, request({{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1"},
                                  {"continuation-token", continuation_token(page.last)}}));
  ASSERT_EQ(page.keys.size(), 1u);
  EXPECT_EQ(keys[page.keys[0]], "b");

  // start-after and marker skip up to and including their key; the token wins
  // over start-after.
  page = list_page(keys, request({{"list-type", "2"}, {"start-after", "a/sub/4"}, {"max-keys", "2"}}));
  ASSERT_EQ(page.keys.size(), 2u);
  EXPECT_EQ(keys[page.keys[0]], "a/sub2/x");
  page = list_page(keys, request({{"list-type", "2"}, {"start-after", "b"}, {"continuation-token", continuation_token("a/")},
                                  {"max-keys", "1"}}));
  EXPECT_EQ(keys[page.keys[0]], "a/100");
  page = list_page(keys, request({{"marker", "c%25d"}}));  // values arrive percent-encoded
  ASSERT_EQ(page.keys.size(), 1u);
  EXPECT_EQ(keys[page.keys[0]], "c/d/e");
  EXPECT_FALSE(page.truncated);
  // A prefix with no keys, and max-keys 0: empty, never truncated.
  EXPECT_TRUE(list_page(keys, request({{"prefix", "zz"}})).keys.empty());
  page = list_page(keys, request({{"max-keys", "0"}}));
  EXPECT_TRUE(page.keys.empty());
  EXPECT_FALSE(page.truncated);
}

// The empty key (a file ".qv5" at the store's root) names nothing a request
// can reach: it is never listed, so no page ends on a marker that reads as
// "from the start".
TEST(Listing, TheEmptyKeyIsNeverListed) {
  const std::vector<std::string> keys = {"", "a", "b"};
  for (const char* type : {"2", "1"}) {
    const auto [seen, pages] = walk(keys, {{"list-type", type}, {"max-keys", "1"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pages, 2);
  }
  EXPECT_FALSE(request({{"list-type", "2"}, {"start-after", ""}}).resume_after);
  EXPECT_EQ(request({{"list-type", "2"}, {"continuation-token", continuation_token("")}}).resume_after, "");
}

TEST(Listing, ParametersAreChecked) {
  for (const auto& q : std::vector<std::map<std::string, std::string>>{
           {{"max-keys", "1.5"}},
           {{"max-keys", ""}},
           // Read as 0 it would answer an empty page that is not truncated:
           // "the bucket is empty" to every pager.
           {{"max-keys", "-1"}},
           {{"max-keys", "-3"}},
           {{"max-keys", "-99999999999999999999999"}},
           {{"max-keys", "2147483648"}},
           {{"max-keys", "99999999999999999999999"}},
           {{"encoding-type", "base64"}},
           {{"list-type", "2"}, {"continuation-token", "abc"}},
           {{"list-type", "2"}, {"continuation-token", "qv5-6"}},
           {{"list-type", "2"}, {"continuation-token", "qv5-zz"}}}) {
    auto parsed = parse_list_request(q);
    ASSERT_TRUE(std::holds_alternative<http::Response>(parsed)) << q.begin()->first << "=" << q.begin()->second;
    EXPECT_EQ(std::get<http::Response>(parsed).status, 400);
    EXPECT_NE(std::get<http::Response>(parsed).body.find("<Code>InvalidArgument</Code>"), std::string::npos);
  }
  EXPECT_NE(std::get<http::Response>(parse_list_request({{"max-keys", "-1"}})).body.find(
                "<Message>Provided max-keys not an integer or within integer range</Message>"),
            std::string::npos);
  EXPECT_EQ(request({{"max-keys", " +5000 "}}).max_keys, 1000);
  EXPECT_EQ(request({{"max-keys", "2147483647"}}).max_keys, 1000);
  EXPECT_EQ(request({{"max-keys", "-0"}}).max_keys, 0);
  for (const std::string& key : {std::string(""), std::string("a/b"), std::string("\xff\x00z", 3)})
    EXPECT_EQ(token_entry(continuation_token(key)), key);
}

// A parameter given twice names two listings: refused, whichever it is and
// however its name is written; once each, the query reads as the map does.
TEST(Listing, AParameterGivenTwiceIsRefused) {
  for (const char* query : {"prefix=dir/&prefix=t", "max-keys=2&max-keys=5", "list-type=2&delimiter=/&delimiter=-",
                            "list-type=2&start-after=a&start-after=b", "prefix=a&pre%66ix=a", "fetch-owner&fetch-owner",
                            "list-type=2&continuation-token=x&continuation-token=x"}) {
    auto parsed = parse_list_query(query);
    ASSERT_TRUE(std::holds_alternative<http::Response>(parsed)) << query;
    EXPECT_EQ(std::get<http::Response>(parsed).status, 400) << query;
    EXPECT_NE(std::get<http::Response>(parsed).body.find("<Code>InvalidArgument</Code>"), std::string::npos);
  }
  auto once = parse_list_query("list-type=2&prefix=d%2F&&max-keys=7&delimiter=/");
  ASSERT_TRUE(std::holds_alternative<ListRequest>(once));
  EXPECT_EQ(std::get<ListRequest>(once).prefix, "d/");
  EXPECT_EQ(std::get<ListRequest>(once).max_keys, 7);
}

TEST(Listing, DocumentsOfBothVersions) {
  const std::vector<std::string> keys = {"a b+c", "d/e", "d/f", "g"};
  const ObjectDetails details = [](const std::string& key) -> std::optional<ListedObject> {
    if (key == "g") return std::nullopt;  // gone since the keys were read
    return ListedObject{0, "e1", key.size()};
  };
  const std::string v2 = list_bucket_xml(
      "bk", request({{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "2"}, {"encoding-type", "url"}}), keys,
      details);
  EXPECT_EQ(v2,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "<Name>bk</Name>\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<EncodingType>url</EncodingType>\n"
            "<KeyCount>2</KeyCount>\n<MaxKeys>2</MaxKeys>\n<IsTruncated>false</IsTruncated>\n"
            "<Contents><Key>a%20b%2Bc</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified>"
            "<ETag>&quot;e1&quot;</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
            "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>\n"
            "</ListBucketResult>");
  const std::string v1 = list_bucket_xml("bk", request({{"marker", "d/e"}}), keys, details);
  EXPECT_EQ(v1,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "<Name>bk</Name>\n<Prefix></Prefix>\n<Marker>d/e</Marker>\n<MaxKeys>1000</MaxKeys>\n"
            "<IsTruncated>false</IsTruncated>\n"
            "<Contents><Key>d/f</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified>"
            "<ETag>&quot;e1&quot;</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
            "</ListBucketResult>");
  // A prefix byte that is not UTF-8 is that byte: it matches no key (not
  // those beginning with U+FFFD) and is shown as %FF.
  const std::string odd = list_bucket_xml("bk", request({{"prefix", "%FF"}}), {"\xef\xbf\xbdx"}, details);
  EXPECT_NE(odd.find("<Prefix>%FF</Prefix>"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("<Contents>"), std::string::npos) << odd;
}

// Keys whose details say they are not there take no place on a page: every
// page but the last is full, KeyCount says
// what it holds, IsTruncated is false once no listed key follows, and the
// details of a key are asked once per page, never of keys beyond the first
// entry after it.
TEST(Listing, KeysLeftOutTakeNoPlace) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 + i));
  keys.push_back("p/x");  // rolled up with a delimiter, whatever its details
  auto absent = [&](const std::string& key) {
    const int n = key[0] == 'k' ? std::stoi(key.substr(1)) - 100 : -1;
    return n % 3 == 0 || (n >= 12 && n < 21) || n >= 33;
  };
  struct Case {
    std::map<std::string, std::string> query;
    std::vector<std::string> expected;  // every entry over all pages, in order
  };
  std::vector<std::string> present, with_prefix;
  for (const std::string& k : keys)
    if (!absent(k) && k != "p/x") present.push_back(k);
  with_prefix = present;
  with_prefix.push_back("p/");
  present.push_back("p/x");
  const std::vector<Case> cases = {
      {{{"list-type", "2"}, {"max-keys", "1"}}, present},
      {{{"list-type", "2"}, {"max-keys", "4"}}, present},
      {{{"list-type", "2"}, {"max-keys", "7"}, {"delimiter", "/"}}, with_prefix},
      {{{"max-keys", "2"}}, present},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> q = c.query;
    std::vector<std::string> seen;
    for (int pages = 0; pages < 100; ++pages) {
      std::map<std::string, int> asked;
      const ObjectDetails details = [&](const std::string& key) -> std::optional<ListedObject> {
        ++asked[key];
        if (absent(key)) return std::nullopt;
        return ListedObject{0, "e", key.size()};
      };
      const ListRequest r = request(q);
      const std::string xml = list_bucket_xml("bk", r, keys, details);
      for (const auto& [key, n] : asked) EXPECT_EQ(n, 1) << key;
      size_t count = 0;
      for (size_t at = 0; (at = xml.find("<Key>", at)) != std::string::npos; ++count, ++at)
        seen.push_back(xml.substr(at + 5, xml.find("</Key>", at) - at - 5));
      for (size_t at = 0; (at = xml.find("<Prefix>", at)) != std::string::npos; ++at) {
        const std::string p = xml.substr(at + 8, xml.find("</Prefix>", at) - at - 8);
        if (!p.empty() && xml.find("<CommonPrefixes><Prefix>" + p) != std::string::npos) {
          seen.push_back(p);
          ++count;
        }
      }
      if (r.v2) {
        EXPECT_NE(xml.find("<KeyCount>" + std::to_string(count) + "</KeyCount>"), std::string::npos) << xml;
      }
      if (xml.find("<IsTruncated>true</IsTruncated>") == std::string::npos) {
        EXPECT_LE(count, static_cast<size_t>(r.max_keys)) << xml;
        break;
      }
      EXPECT_EQ(count, static_cast<size_t>(r.max_keys)) << xml;
      const BucketPage page = list_page(keys, r, [&](size_t i) { return !absent(keys[i]); });
      if (r.v2)
        q["continuation-token"] = continuation_token(page.last);
      else
        q["marker"] = page.last;
    }
    EXPECT_EQ(seen, c.expected);
  }
  // A listing of keys none of which is there is one empty, final page.
  const std::string none = list_bucket_xml("bk", request({{"list-type", "2"}, {"max-keys", "1"}}), keys,
                                           [](const std::string&) { return std::optional<ListedObject>(); });
  EXPECT_NE(none.find("<KeyCount>0</KeyCount>"), std::string::npos) << none;
  EXPECT_NE(none.find("<IsTruncated>false</IsTruncated>"), std::string::npos) << none;
}

}  // namespace
}  // namespace qv5::s3
