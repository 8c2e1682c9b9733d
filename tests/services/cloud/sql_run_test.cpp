// Statements run by the service over objects stored through the real store
// and engine: labels, limits and the row cap, the counters, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "services/cloud/cloud_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

class SqlService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::TempDir("qv5-cloud-sql-");
    CloudServiceOptions o;
    o.limits.max_rows = 5;
    service_ = new CloudService(root_->path("store"), o);
    service_->store.put("sample.csv", read_file(std::string(QV5_SOURCE_DIR) + "/samples/sample.csv"));
    // A header of digit names, one of them twice.
    service_->store.put("digits.csv", "7,0,7\na,b,c\nd,e,f\n");
    service_->store.put("t.csv", "id,v\n1,7\n2,12.5\n3,n/a\n4,10\n");
    service_->store.put("sshd.log", read_file(std::string(QV5_SOURCE_DIR) + "/samples/sshd.log"));
    service_->store.put("dates.csv", dates_csv());
  }
  // Rows of a day, a name and an amount; row i is on day 1 + i % 7 of
  // February 2024, named n(i % 4), amount i.
  static constexpr int kDateRows = 400;
  static std::string dates_csv() {
    std::string csv = "id,d,name,amount\n";
    for (int i = 0; i < kDateRows; ++i)
      csv += std::to_string(i) + ",2024-02-0" + std::to_string(1 + i % 7) + ",n" + std::to_string(i % 4) + "," +
             std::to_string(i) + "\n";
    return csv;
  }
  static void TearDownTestSuite() {
    delete service_;
    delete root_;
  }
  static std::string sql_error(const std::string& sql) {
    try {
      service_->run_sql(sql);
    } catch (const SqlError& e) {
      return e.what();
    }
    return "(ran)";
  }
  static inline test::TempDir* root_ = nullptr;
  static inline CloudService* service_ = nullptr;
};

TEST_F(SqlService, AnswersWithLabelsAndTheCap) {
  struct Case {
    std::string sql, columns, rows;
  };
  const std::vector<Case> cases = {
      {"SELECT order_id, total FROM sample.csv WHERE quantity >= 4 AND total > 1000 LIMIT 2",
       "[\"order_id\", \"total\"]", "[[\"100013\", \"1245.00\"], [\"100026\", \"1796.00\"]]"},
      {"SELECT order_id, order_id FROM sample.csv WHERE country = 'DE' LIMIT 1", "[\"order_id\", \"order_id\"]",
       "[[\"100000\", \"100000\"]]"},
      // Only in WHERE: filtered on, not returned.
      {"SELECT product FROM sample.csv WHERE order_id = 100003", "[\"product\"]", "[[\"Desk lamp\"]]"},
      {"SELECT order_id FROM sample.csv LIMIT 0", "[\"order_id\"]", "[]"},
      // Above the cap of 5, and no LIMIT at all: 5 rows; the header is none.
      {"SELECT order_id FROM sample.csv LIMIT 50", "[\"order_id\"]",
       "[[\"100000\"], [\"100001\"], [\"100002\"], [\"100003\"], [\"100004\"]]"},
      {"SELECT order_id FROM sample.csv", "[\"order_id\"]",
       "[[\"100000\"], [\"100001\"], [\"100002\"], [\"100003\"], [\"100004\"]]"},
      // A digit name is the header's, the first of two (the second is 7_1,
      // as DuckDB's read_csv names it); "1" is no name, so a position.
      {"SELECT \"7\", \"0\", \"1\", \"7_1\" FROM digits.csv WHERE \"0\" = 'e'", "[\"7\", \"0\", \"0\", \"7_1\"]",
       "[[\"d\", \"e\", \"e\", \"f\"]]"},
      // A number condition on a text column, a text condition on a number
      // column: the exact test alone decides.
      {"SELECT id FROM t.csv WHERE v > 5", "[\"id\"]", "[[\"1\"], [\"2\"], [\"4\"]]"},
      {"SELECT id FROM t.csv WHERE id < '3'", "[\"id\"]", "[[\"1\"], [\"2\"]]"},
  };
  for (const Case& c : cases) {
    const Json a = service_->run_sql(c.sql);
    EXPECT_EQ(json_dumps(a["columns"]), c.columns) << c.sql;
    EXPECT_EQ(json_dumps(a["rows"]), c.rows) << c.sql;
    EXPECT_EQ(a["row_count"], a["rows"].size()) << c.sql;
  }
}

// The answer's count of matches is the rows that meet every condition,
// whether the zone maps took the condition (a number on a number column)
// or the row test after the scan did (text, dates), with the cap of 5 rows
// leaving rows out of the answer, never out of the count.
TEST_F(SqlService, CountsTheRowsEveryConditionKeeps) {
  struct Case {
    std::string where;
    std::function<bool(int day, int name, int amount)> keeps;
  };
  const std::vector<Case> cases = {
      {"d = '2024-02-01'", [](int day, int, int) { return day == 1; }},
      {"d BETWEEN '2024-02-02' AND '2024-02-03'", [](int day, int, int) { return day == 2 || day == 3; }},
      {"name = 'n1'", [](int, int name, int) { return name == 1; }},
      {"name >= 'n2'", [](int, int name, int) { return name >= 2; }},
      {"amount >= 300", [](int, int, int amount) { return amount >= 300; }},
      {"d > '2024-02-05' AND amount < 100", [](int day, int, int amount) { return day > 5 && amount < 100; }},
      {"name = 'n3' AND amount >= 200", [](int, int name, int amount) { return name == 3 && amount >= 200; }},
      {"d = '2024-02-09'", [](int, int, int) { return false; }},
  };
  for (const Case& c : cases) {
    int64_t want = 0;
    for (int i = 0; i < kDateRows; ++i) want += c.keeps(1 + i % 7, i % 4, i) ? 1 : 0;
    const Json a = service_->run_sql("SELECT id FROM dates.csv WHERE " + c.where);
    EXPECT_EQ(a["stats"]["matched"], want) << c.where;
    EXPECT_EQ(a["row_count"], std::min<int64_t>(want, 5)) << c.where;
    EXPECT_EQ(a.contains("truncated"), want > 5) << c.where;
  }
}

TEST_F(SqlService, SaysWhenTheCapLeftRowsOut) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT order_id FROM sample.csv", true},
      {"SELECT order_id FROM sample.csv LIMIT 50", true},
      {"SELECT order_id FROM sample.csv WHERE quantity >= 4", true},
      {"SELECT order_id FROM sample.csv WHERE quantity >= 4 LIMIT 2", false},
      {"SELECT order_id FROM sample.csv LIMIT 5", false},
      {"SELECT product FROM sample.csv WHERE order_id <= 100003", false},
      {"SELECT product FROM sample.csv WHERE order_id <= 100004", false},
      {"SELECT product FROM sample.csv WHERE order_id <= 100005", true},
  };
  for (const auto& [sql, cut] : cases) {
    const Json a = service_->run_sql(sql);
    EXPECT_EQ(a.contains("truncated"), cut) << sql;
    if (cut) {
      EXPECT_EQ(a["truncated"], true) << sql;
    }
  }
}

TEST_F(SqlService, CountsOnlyWhatSucceeded) {
  const Counters before = service_->store.stats();
  const Json a = service_->run_sql("SELECT order_id FROM sample.csv WHERE quantity >= 4 AND total > 1000 LIMIT 3");
  const Counters after = service_->store.stats();
  EXPECT_EQ(after.at("sql") - before.at("sql"), 1);
  EXPECT_EQ(after.at("sql_rows") - before.at("sql_rows"), 3);
  EXPECT_EQ(after.at("sql_bytes_read") - before.at("sql_bytes_read"), a["stats"]["bytes_read"].get<int64_t>());
  EXPECT_EQ(after.at("sql_block_bytes") - before.at("sql_block_bytes"),
            a["stats"]["total_block_bytes"].get<int64_t>());
  EXPECT_EQ(a["object"], "sample.csv");

  const std::string sample_columns =
      "the columns are 'order_id', 'ordered_at', 'customer_id', 'country', 'product', 'category', 'quantity', "
      "'unit_price', 'total', 'status', 'payment'";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"SELECT * FROM missing.csv", "object 'missing.csv' not found or not queryable"},
      {"SELECT * FROM sshd.log", "object 'sshd.log' not found or not queryable"},
      {"SELECT nope FROM sample.csv WHERE nada = 1", "unknown column 'nada'; " + sample_columns},
      {"SELECT nope FROM sample.csv", "unknown column 'nope'; " + sample_columns},
      {"SELECT * FROM sample.csv WHERE x <> 1", "the <> / != operator is not supported in v1"},
  };
  for (const auto& [sql, text] : refused) EXPECT_EQ(sql_error(sql), text) << sql;
  // A key the store refuses is not a statement error.
  EXPECT_THROW(service_->run_sql("SELECT * FROM \"a/../b\""), ValueError);
  EXPECT_TRUE(service_->store.stats() == after);
}

// Uploads whose head holds quotes are split quote-aware, as `qv5 compress`
// splits them, and the CR of a CR LF line is no part of the last cell: a
// quoted delimiter keeps its row searchable and names its columns, and a
// text on the last column of a CR LF file matches and comes back as it is.
TEST_F(SqlService, QuotedAndCrlfTablesAnswerByTheirCells) {
  service_->store.put("q.csv", "id,name,note\n1,\"Smith, J\",a\n2,plain,\"say \"\"hi\"\"\"\n3,\"Lee, K\",c\n");
  // A plain split sees three cells in every data row and two in the header.
  service_->store.put("h.csv", "Level,Content\n\"x,1\",2\n\"y,1\",3\n\"z,1\",4\n");
  service_->store.put("crlf.csv", "id,amount,msg\r\n1,999.95,hello world\r\n2,5,bye\r\n3,7,\"x, y\"\r\n");
  service_->store.put("m.csv", "id,text\n1,\"line one\nline two\"\n2,plain\n");
  struct Case {
    std::string sql, columns, rows;
  };
  const std::vector<Case> cases = {
      {"SELECT name, note FROM q.csv WHERE id >= 1", "[\"name\", \"note\"]",
       "[[\"Smith, J\", \"a\"], [\"plain\", \"say \\\"hi\\\"\"], [\"Lee, K\", \"c\"]]"},
      {"SELECT Level FROM h.csv WHERE Content >= 3", "[\"Level\"]", "[[\"y,1\"], [\"z,1\"]]"},
      {"SELECT msg, id FROM crlf.csv WHERE msg = 'bye'", "[\"msg\", \"id\"]", "[[\"bye\", \"2\"]]"},
      {"SELECT msg FROM crlf.csv WHERE id <= 1", "[\"msg\"]", "[[\"hello world\"]]"},
      {"SELECT msg FROM crlf.csv WHERE id = 3", "[\"msg\"]", "[[\"x, y\"]]"},
      {"SELECT id FROM crlf.csv WHERE msg >= 'hello world' AND id >= 1", "[\"id\"]", "[[\"1\"], [\"3\"]]"},
      {"SELECT text FROM m.csv WHERE id = 2", "[\"text\"]", "[[\"plain\"]]"},
  };
  for (const Case& c : cases) {
    const Json a = service_->run_sql(c.sql);
    EXPECT_EQ(json_dumps(a["columns"]), c.columns) << c.sql;
    EXPECT_EQ(json_dumps(a["rows"]), c.rows) << c.sql;
  }
  for (const char* key : {"q.csv", "h.csv", "crlf.csv"})
    EXPECT_FALSE(service_->run_sql(std::string("SELECT * FROM ") + key + " LIMIT 1").contains("not_searched"))
        << key;
}

}  // namespace
}  // namespace qv5::cloud
