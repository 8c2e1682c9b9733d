// The listing parameters and pages. The first line of the input is a raw
// query string, the other lines are keys. Properties: a query not refused
// for a parameter given twice reads as its map does, following the
// continuation of each page (v2 token or v1 marker) ends, every entry comes
// after the one before it (nothing twice, no loop), without a delimiter the
// pages hold exactly the keys with the prefix after the resume point (also
// when some keys are absent and take no place, every page but the last
// then full), and
// the bucket agent's reader reads every v2 document written.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/support.hpp"
#include "services/s3_common/listing.hpp"
#include "services/s3_common/s3_client.hpp"
#include "services/s3_common/s3_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv5::s3;
  const std::string text(qv5::fuzz::input(data, size));
  const size_t nl = std::min(text.find('\n'), text.size());
  const std::string query = text.substr(0, nl);
  std::set<std::string> unique;
  size_t at = nl + 1;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    unique.insert(text.substr(at, end - at));
    at = end + 1;
  }
  const std::vector<std::string> keys(unique.begin(), unique.end());

  // As a listing reads it (a parameter given twice refused), it is the map's
  // reading whenever it is not refused.
  auto parsed = parse_list_query(query);
  if (std::holds_alternative<qv5::http::Response>(parsed)) {
    if (std::get<qv5::http::Response>(parsed).status != 400) std::abort();
    return 0;
  }
  if (!std::holds_alternative<ListRequest>(parse_list_request(split_query(query)))) std::abort();
  ListRequest r = std::get<ListRequest>(parsed);
  const ListRequest first = r;
  const ObjectDetails details = [](const std::string& key) -> std::optional<ListedObject> {
    return ListedObject{0, "e", key.size()};
  };
  const std::string xml = list_bucket_xml("b", r, keys, details);
  if (r.v2) {
    try {
      const ListPage read = parse_list_page(xml);
      (void)read;
    } catch (const std::exception&) {
      std::abort();  // a document this service wrote that its own agent cannot read
    }
  }

  std::vector<std::string> entries;
  size_t listed_keys = 0;
  for (size_t pages = 0;; ++pages) {
    if (pages > keys.size() + 1) std::abort();  // the continuation loops
    const qv5::s3::BucketPage page = list_page(keys, r);
    std::vector<std::string> mine;
    for (size_t i : page.keys) mine.push_back(keys[i]);
    listed_keys += page.keys.size();
    mine.insert(mine.end(), page.common_prefixes.begin(), page.common_prefixes.end());
    std::sort(mine.begin(), mine.end());
    for (const std::string& e : mine) {
      if (!entries.empty() && e <= entries.back()) std::abort();
      entries.push_back(e);
    }
    if (!page.truncated) break;
    if (mine.empty() || page.last != mine.back()) std::abort();
    r.resume_after = page.last;
    r.continuation_token = continuation_token(page.last);
    if (token_entry(*r.continuation_token) != page.last) std::abort();
  }
  if (first.delimiter.empty() && first.max_keys > 0) {
    size_t expected = 0;
    for (const std::string& k : keys)
      if (!k.empty() && k.compare(0, first.prefix.size(), first.prefix) == 0 &&
          (!first.resume_after || k > *first.resume_after))
        ++expected;
    if (listed_keys != expected) std::abort();
  }

  // Pages that skip keys taken as absent (those of a length divisible by
  // three) without giving them a place: every page but the last is full,
  // each key's presence is asked at most once a page, and without a
  // delimiter the pages hold exactly the present keys.
  auto present = [](const std::string& k) { return k.size() % 3 != 0; };
  r = first;
  size_t present_listed = 0;
  std::string previous;
  bool any = false;
  for (size_t pages = 0;; ++pages) {
    if (pages > keys.size() + 1) std::abort();
    std::vector<int> asked(keys.size(), 0);
    const qv5::s3::BucketPage page = list_page(keys, r, [&](size_t i) {
      if (++asked[i] > 1) std::abort();
      return present(keys[i]);
    });
    for (size_t i : page.keys)
      if (!present(keys[i])) std::abort();
    present_listed += page.keys.size();
    std::vector<std::string> mine;
    for (size_t i : page.keys) mine.push_back(keys[i]);
    mine.insert(mine.end(), page.common_prefixes.begin(), page.common_prefixes.end());
    std::sort(mine.begin(), mine.end());
    for (const std::string& e : mine) {
      if (any && e <= previous) std::abort();
      previous = e;
      any = true;
    }
    if (!page.truncated) break;
    if (mine.size() != static_cast<size_t>(r.max_keys) || page.last != mine.back()) std::abort();
    r.resume_after = page.last;
    r.continuation_token = continuation_token(page.last);
  }
  if (first.delimiter.empty() && first.max_keys > 0) {
    size_t expected = 0;
    for (const std::string& k : keys)
      if (!k.empty() && present(k) && k.compare(0, first.prefix.size(), first.prefix) == 0 &&
          (!first.resume_after || k > *first.resume_after))
        ++expected;
    if (present_listed != expected) std::abort();
  }
  return 0;
}
