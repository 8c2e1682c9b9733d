/*
 * Builds synthetic text of several shapes (logs, CSV, JSON lines, XML, VCF), one record after
 * another, into a string. The generators draw their choices from an XorShift of their own and read
 * no clock or file, so adding, dropping or moving a draw changes what follows it. Byte targets are
 * met with whole records: the loops stop once the text has reached its target, so a result can run
 * past it, except in two_part_log, which trims to stay within. Shared helpers supply addresses,
 * dates and the skewed picks that make a few values common and the rest rare.
 */
#include "bench/shapes.hpp"

#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench/baselines.hpp"

namespace qv5::bench {

namespace {

// A block id as HDFS writes it: blk_ and a signed 64-bit number, drawn from
// a pool so that each block appears in several records.
std::string block_id(XorShift& rnd, const std::vector<int64_t>& pool) {
  // The pool must not be empty, as its size is the divisor. A negative number keeps its minus sign
  // after the underscore.
  return "blk_" + std::to_string(pool[rnd() % pool.size()]);
}

// The argument fixes the second octet, which lets a caller keep two groups of hosts apart; the
// last two octets are drawn.
std::string ip(XorShift& rnd, int a) {
  return "10." + std::to_string(a) + "." + std::to_string(rnd() % 256) + "." + std::to_string(rnd() % 256);
}

// An index below `n` drawn with a Zipf-like skew: rank k about as often as
// 1/(k+1), so a few values take most draws and a long tail shows up rarely.
size_t skewed(XorShift& rnd, size_t n) {
  // The top 53 bits scaled by 2^-53 give an exact double in [0, 1). The next line raises n + 1 to
  // that power, which lies in [1, n + 1), and truncating and subtracting 1 gives 0 to n - 1. For n
  // = 3, u = 0.5 gives 4^0.5 = 2 and so index 1; everything below 0.5 gives index 0, which is half
  // of the draws.
  const double u = static_cast<double>(rnd() >> 11) * 0x1p-53;
  const size_t k = static_cast<size_t>(std::exp(u * std::log(static_cast<double>(n) + 1.0))) - 1;
  // Rounding in exp could reach n + 1 at the very top, so the result is held to n - 1. n must be
  // at least 1, since for 0 there is no index to return.
  return k < n ? k : n - 1;
}

// Cuts one draw into four octets. The first stays within 1 to 223, below the multicast range, and
// the last within 1 to 254, so it is never 0 or 255.
std::string dotted(uint64_t r) {
  return std::to_string(1 + r % 223) + "." + std::to_string((r >> 8) % 256) + "." + std::to_string((r >> 16) % 256) +
         "." + std::to_string(1 + (r >> 24) % 254);
}

// A search term as visitors type them.
const char* tried_word(uint64_t r) {
  static const char* words[] = {"pricing", "widget", "install", "api+key", "refund", "linux", "docs", "release"};
  return words[r % 8];
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Civil date of a day count from 1970-01-01.
void civil(int64_t days, int& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0. Counting years from March puts the leap day at the end
  // of a year, where it does not shift the months.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative counts makes the division
  // round down instead of toward zero, so doe is never negative.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // doe is the day within the era, 0 to 146096. Taking the leap days out first leaves years of 365
  // days, so the division gives the year within the era, 0 to 399. For an input of 0, doe is
  // 135080 and yoe is (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, and the factor 153 / 5 follows their pattern of 31 and 30 days.
  // For an input of 0, doy is 306, mp is 10, d is 306 - 306 + 1 = 1 and m is 1. January and
  // February belong to the next calendar year, so y is 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

}  // namespace

Bytes hdfs_log_csv(size_t bytes) {
  // A few dozen templates (here 16, each with several fillings), as a
  // log parser's structured output lists them.
  static const char* templates[] = {
      "Receiving block {B} src: /{I}:{P} dest: /{J}:50010",
      "PacketResponder {K} for block {B} terminating",
      "Received block {B} of size {S} from /{I}",
      "BLOCK* NameSystem.addStoredBlock: blockMap updated: {J}:50010 is added to {B} size {S}",
      "BLOCK* NameSystem.allocateBlock: /user/root/rand/_temporary/_task_{T}_m_{K}/part-{K}. {B}",
      "Verification succeeded for {B}",
      "Deleting block {B} file /mnt/hadoop/dfs/data/current/subdir{K}/{B}",
      "{J}:50010:Got exception while serving {B} to /{I}:, java.io.IOException: Connection reset by peer",
      "{J}:50010 Served block {B} to /{I}",
      "writeBlock {B} received exception java.io.IOException: Could not read from stream",
      "BLOCK* NameSystem.delete: {B} is added to invalidSet of {J}:50010",
      "BLOCK* ask {J}:50010 to replicate {B} to datanode(s) {I}:50010",
      "Starting thread to transfer block {B} to {I}:50010, {J}:50010",
      "Unexpected error trying to delete block {B}. BlockInfo not found in volumeMap.",
      "BLOCK* NameSystem.addStoredBlock: Redundant addStoredBlock request received for {B} on {J}:50010 size {S}",
      "PendingReplicationMonitor timed out block {B}",
  };
  static const char* components[] = {"dfs.DataNode$PacketResponder", "dfs.FSNamesystem", "dfs.DataNode$DataXceiver",
                                     "dfs.DataBlockScanner", "dfs.DataNode", "dfs.FSDataset",
                                     "dfs.PendingReplicationBlocks$PendingReplicationMonitor"};
  XorShift rnd;
  std::vector<int64_t> pool(20000);
  for (int64_t& b : pool) b = static_cast<int64_t>(rnd());
  Bytes out = "LineId,Date,Time,Pid,Level,Component,Content,EventId,EventTemplate\n";
  out.reserve(bytes + 512);
  uint64_t line = 0, t = 203500;
  char head[96];
  while (out.size() < bytes) {
    ++line;
    t += rnd() % 3;
    const size_t e = rnd() % 16;
    // content and tmpl grow side by side: ordinary characters go into both, while a placeholder
    // puts a drawn value into content and <*> into tmpl. The two columns therefore stay in step
    // however a template is filled.
    std::string content, tmpl;
    for (const char* p = templates[e]; *p; ++p) {
      if (*p != '{') {
        content += *p;
        tmpl += *p;
        continue;
      }
      // A placeholder is exactly three characters, such as {B}. p moves to the closing brace here
      // and the loop's own increment steps over it, so new templates have to keep to one-letter
      // names.
      const char f = p[1];
      p += 2;
      tmpl += "<*>";
      switch (f) {
        case 'B': content += block_id(rnd, pool); break;
        case 'I': content += ip(rnd, 250); break;
        case 'J': content += ip(rnd, 251); break;
        case 'P': content += std::to_string(30000 + rnd() % 30000); break;
        case 'K': content += std::to_string(rnd() % 3); break;
        case 'S': content += rnd() % 2 ? "67108864" : std::to_string(rnd() % 67108864); break;
        case 'T': content += "200811092030_" + std::to_string(rnd() % 10000); break;
      }
    }
    // Only a comma calls for quotes. Two of the templates hold one, and no template or filling
    // contains a double quote or a line break that would need more than wrapping.
    auto quoted = [](const std::string& s) {
      return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
    };
    // One draw supplies three fields. The pid and the level both depend on its remainder by 10,
    // since 30000 is a multiple of 10, so they are tied: a pid ending in 8 is a WARN, one ending
    // in 9 an ERROR and the rest INFO.
    const uint64_t r = rnd();
    const int n = std::snprintf(head, sizeof head, "%llu,081109,%06llu,%llu,%s,%s,", (unsigned long long)line,
                                (unsigned long long)(t % 240000), (unsigned long long)(100 + r % 30000),
                                r % 10 < 8 ? "INFO" : r % 10 == 8 ? "WARN" : "ERROR", components[(r >> 20) % 7]);
    // snprintf returns the length the full text needs, even when it had to cut it, so head must be
    // large enough for the longest line. The same holds for the line buffers of the other
    // generators that append n bytes.
    out.append(head, static_cast<size_t>(n));
    out += quoted(content) + ",E" + std::to_string(e + 1) + "," + quoted(tmpl) + "\n";
  }
  return out;
}

Bytes sshd_log(size_t bytes) {
  static const char* users[] = {"root", "admin", "oracle", "test", "guest", "ubuntu", "postgres", "git", "user"};
  XorShift rnd;
  Bytes out;
  out.reserve(bytes + 512);
  uint64_t t = 0;
  char line[256];
  while (out.size() < bytes) {
    // Steps of 0 to 3 seconds keep time from running backwards and let neighbouring lines share a
    // second.
    t += rnd() % 4;
    // The fields of a line are cut from one draw by shifting: the address from bit 16, the user
    // from bit 32, the port from bit 40 and the kind of message from the top byte.
    const uint64_t r = rnd(), pid = 20000 + r % 9000;
    const std::string addr = "183.62." + std::to_string((r >> 16) % 256) + "." + std::to_string((r >> 24) % 256);
    const char* user = users[(r >> 32) % 9];
    const unsigned port = 1024 + static_cast<unsigned>((r >> 40) % 60000);
    // t counts seconds from the start of day 10. With t = 90061 the line is stamped day 11,
    // 01:01:01. The day goes back to 10 after 20 days, which keeps it within the month.
    const unsigned d = 10 + t / 86400 % 20, h = t / 3600 % 24, m = t / 60 % 60, s = t % 60;
    int n = 0;
    // Eight equally likely values, two of which give the failed password, so that message makes up
    // about a quarter of the lines.
    switch ((r >> 56) % 8) {
      case 0:
      case 1:
        n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: Failed password for %s from %s port %u ssh2\n",
                          d, h, m, s, (unsigned long long)pid, user, addr.c_str(), port);
        break;
      case 2:
        n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: Invalid user %s from %s\n", d, h, m,
                          s, (unsigned long long)pid, user, addr.c_str());
        break;
      case 3:
        n = std::snprintf(line, sizeof line,
                          "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: pam_unix(sshd:auth): authentication failure; "
                          "logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=%s\n",
                          d, h, m, s, (unsigned long long)pid, addr.c_str(), user);
        break;
      case 4:
        n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: Received disconnect from %s: 11: Bye Bye [preauth]\n",
                          d, h, m, s, (unsigned long long)pid, addr.c_str());
        break;
      case 5:
        n = std::snprintf(line, sizeof line,
                          "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: reverse mapping checking getaddrinfo for "
                          "host-%s.example.net [%s] failed - POSSIBLE BREAK-IN ATTEMPT!\n",
                          d, h, m, s, (unsigned long long)pid, addr.c_str(), addr.c_str());
        break;
      case 6:
        n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: Connection closed by %s [preauth]\n",
                          d, h, m, s, (unsigned long long)pid, addr.c_str());
        break;
      default:
        n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: Accepted password for %s from %s port %u ssh2\n",
                          d, h, m, s, (unsigned long long)pid, user, addr.c_str(), port);
        break;
    }
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes openssh_lab_log(size_t bytes) {
  static const char* busy[] = {"183.62.140.253", "187.141.143.180", "112.95.230.3", "103.99.0.122", "5.36.59.76"};
  static const char* users[] = {"webmaster", "test", "admin", "oracle", "guest", "ftpuser",
                                "pi",        "support", "user", "ubnt", "test9", "postgres"};
  XorShift rnd;
  Bytes out;
  out.reserve(bytes + 512);
  uint64_t t = 6 * 3600 + 55 * 60, pid = 24200;
  char line[320];
  // Stamps a message with the current t and pid, both read by reference at each call. Setting them
  // once before a group of calls therefore ties the lines of a connection together.
  auto put = [&](const std::string& msg) {
    const int n = std::snprintf(line, sizeof line, "Dec %u %02u:%02u:%02u LabSZ sshd[%llu]: %s\n",
                                unsigned(10 + t / 86400), unsigned(t / 3600 % 24), unsigned(t / 60 % 60),
                                unsigned(t % 60), (unsigned long long)pid, msg.c_str());
    out.append(line, static_cast<size_t>(n));
  };
  auto port = [&] { return std::to_string(30000 + rnd() % 30001); };
  auto somewhere = [&] { return dotted(rnd()); };
  while (out.size() < bytes) {
    t += rnd() % 41;
    pid += 1 + rnd() % 4;
    // Shares out of 100: 55 for guesses at root, 25 for unknown names, 15 for a bare close and 5
    // for a real login.
    const uint64_t k = rnd() % 100;
    if (k < 55) {
      // A busy guesser of root's password, up to six tries a connection.
      const std::string h = rnd() % 5 < 4 ? busy[rnd() % 3] : busy[rnd() % 5];
      const unsigned tries = 1 + unsigned(rnd() % 6);
      for (unsigned i = 0; i < tries; ++i) {
        put("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + h +
            "  user=root");
        put("Failed password for root from " + h + " port " + port() + " ssh2");
      }
      // Only a connection that used all six tries gets the messages about the limit. Their counts,
      // 5 repeated and 5 more, are written for exactly six tries and have to change with that
      // number.
      if (tries == 6) {
        put("message repeated 5 times: [ Failed password for root from " + h + " port " + port() + " ssh2]");
        put("Disconnecting: Too many authentication failures for root [preauth]");
        put("PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + h + "  user=root");
        put("PAM service(sshd) ignoring max retries; 6 > 3");
      } else {
        put("Received disconnect from " + h + ": 11: Bye Bye [preauth]");
      }
    } else if (k < 80) {
      // A scanner trying names that do not exist.
      const std::string h = somewhere(), u = users[rnd() % 12];
      if (rnd() % 2)
        put("reverse mapping checking getaddrinfo for ns" + std::to_string(1 + rnd() % 99) + ".example.com [" + h +
            "] failed - POSSIBLE BREAK-IN ATTEMPT!");
      put("Invalid user " + u + " from " + h);
      put("input_userauth_request: invalid user " + u + " [preauth]");
      put("pam_unix(sshd:auth): check pass; user unknown");
      put("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + h + " ");
      // Puts the failure two seconds after the checks that lead to it, as put reads t when it is
      // called.
      t += 2;
      put("Failed password for invalid user " + u + " from " + h + " port " + port() + " ssh2");
      put("Received disconnect from " + h + ": 11: Bye Bye [preauth]");
    } else if (k < 95) {
      put("Connection closed by " + somewhere() + " [preauth]");
    } else {
      // The one account that logs in, and its session.
      const std::string h = "119.137.62." + std::to_string(100 + rnd() % 101);
      put("Accepted password for fztu from " + h + " port " + port() + " ssh2");
      put("pam_unix(sshd:session): session opened for user fztu by (uid=0)");
      // The session lasts 60 to 3000 seconds. Its lines are written together, so the clock of the
      // whole log moves on by that much.
      t += 60 + rnd() % 2941;
      put("pam_unix(sshd:session): session closed for user fztu");
    }
  }
  return out;
}

Bytes event_ndjson(size_t bytes) {
  static const char* types[] = {"page_view", "click", "add_to_cart", "purchase", "login", "logout", "search"};
  static const char* pages[] = {"/", "/cart", "/checkout", "/product/1842", "/search", "/account", "/help"};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1)",
                                 "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)"};
  XorShift rnd;
  Bytes out;
  out.reserve(bytes + 512);
  uint64_t ts = 1700000000000, id = 1;
  char line[512];
  while (out.size() < bytes) {
    ts += rnd() % 5000;
    // r feeds the fields of the event and r2 the user, the session and the search term. The shift
    // by 8 leaves 56 bits, so the 16-digit session id begins with two zeros.
    const uint64_t r = rnd(), r2 = rnd();
    const size_t ty = r % 7;
    int n = std::snprintf(line, sizeof line,
                          "{\"event_id\":%llu,\"ts\":%llu,\"type\":\"%s\",\"user\":\"u%06llu\",\"session\":\"%016llx\","
                          "\"page\":\"%s\",\"ua\":\"%s\",\"ip\":\"192.0.%llu.%llu\"",
                          (unsigned long long)id++, (unsigned long long)ts, types[ty],
                          (unsigned long long)(r2 % 50000), (unsigned long long)(r2 >> 8), pages[(r >> 8) % 7],
                          agents[(r >> 16) % 3], (unsigned long long)((r >> 24) % 256),
                          (unsigned long long)((r >> 32) % 256));
    // The object is still open at this point. Purchases get an amount and an item count, searches
    // a query, and the closing brace comes last; n grows so that each piece starts where the one
    // before it ended. The indexes 3 and 6 are positions in types and must follow it when it is
    // reordered.
    if (ty == 3)
      n += std::snprintf(line + n, sizeof line - n, ",\"amount\":%llu.%02llu,\"items\":%llu",
                         (unsigned long long)((r >> 40) % 500), (unsigned long long)((r >> 48) % 100),
                         (unsigned long long)(1 + (r >> 56) % 5));
    // 900 and 50000 are both multiples of 100, so the term and the user number agree in their last
    // two digits: user 12345 can search for term 45 or 845, but not for 46.
    if (ty == 6) n += std::snprintf(line + n, sizeof line - n, ",\"query\":\"term%llu\"", (unsigned long long)(r2 % 900));
    n += std::snprintf(line + n, sizeof line - n, "}\n");
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes sshd_internet_log(size_t bytes) {
  // Names that scanners try, the common ones first; the accounts that log in.
  static const char* tried[] = {
      "root", "admin", "test", "user", "ubuntu", "oracle", "postgres", "git", "guest", "ftpuser", "pi", "support",
      "mysql", "deploy", "centos", "hadoop", "jenkins", "nagios", "www", "tomcat", "ftp", "test1", "dev", "backup",
      "operator", "administrator", "minecraft", "ansible", "steam", "es", "kafka", "redis", "elastic", "user1",
      "server", "odoo", "vagrant", "docker", "zabbix", "teamspeak", "webadmin", "web", "db2inst1", "sysadmin",
      "testuser", "student", "demo", "alex", "john", "mike", "david", "daniel", "sales", "info", "office", "uucp"};
  static const char* accounts[] = {"deploy", "jenkins", "alice", "backup", "bob", "monitor"};
  static const char* keys[] = {"ED25519 SHA256:3qV9yZt1kRgC0pXo4fW8mJ2nLbH6sDaE7uYcTiQvN5M",
                               "RSA SHA256:Xb7Lk2mPq9TzR4vW1nHs8cJ3yF6gD0aE5uYoIiKtB2Q",
                               "ED25519 SHA256:Hq4Nw8eRt2Yu6Io0Pa3Sd5Fg7Hj9Kl1Zx4Cv6Bn8Mq0",
                               "ECDSA SHA256:m1N2b3V4c5X6z7L8k9J0h1G2f3D4s5A6p7O8i9U0y1T",
                               "RSA SHA256:Zr5Tq8Wp1Lm4Nk7Jh0Gf3Ds6Aa9Ss2Dd5Ff8Gg1Hh4J",
                               "ED25519 SHA256:Ww2Ee4Rr6Tt8Yy0Uu1Ii3Oo5Pp7Aa9Ss2Dd4Ff6Gg8H"};
  XorShift rnd;
  // Addresses: many scanners, a few of them very busy; the office's hosts.
  std::vector<std::string> scanners(1500), office(12);
  for (auto& a : scanners) a = dotted(rnd());
  // Source ports: the ranges clients' systems hand out, some far more often.
  std::vector<std::string> ports(20000);
  // Drawn once into a pool that the port lambda reads with a skew, so the first entries recur all
  // through the log while the later ones stay rare. The values run from 32768 to 60999.
  for (auto& p : ports) p = std::to_string(32768 + rnd() % 28232);
  for (size_t k = 0; k < office.size(); ++k) office[k] = "10.20.1." + std::to_string(11 + 7 * k);
  // One connection, whose messages are queued in full when it starts and then written one at a
  // time. lines must not be empty while the entry is in open, because the main loop takes its
  // front without asking; the entry is removed as soon as its last line is out.
  struct Conn {
    uint64_t pid;
    std::deque<std::string> lines;  // messages still to come
    uint64_t due;                   // the time of the next one
  };
  std::vector<Conn> open;
  // campaign holds the positions in scanners of the three busiest hosts, and next_port the last
  // source port of each. One index serves both arrays.
  size_t campaign[3] = {0, 1, 2};
  uint64_t next_port[3] = {40122, 51873, 35410};
  Bytes out;
  out.reserve(bytes + 1024);
  uint64_t now = 1702166400 + 6 * 3600 + 55 * 60;  // a December morning
  uint64_t pid = 24200;
  char head[64];
  auto port = [&] { return ports[skewed(rnd, ports.size())]; };
  // Picks a kind of connection, queues its lines and adds it to open. The push_back may move the
  // elements of open, so no reference into it may be held across a call.
  auto start = [&] {
    Conn c;
    pid += 1 + skewed(rnd, 8);
    // Past 32760 the pid falls back to 1200 to 1249 and climbs again, like the pids of a system
    // that reuses them.
    if (pid > 32760) pid = 1200 + rnd() % 50;
    c.pid = pid;
    c.due = now;
    // Shares out of 100: 8 logins, 27 unknown names, 45 passwords for existing names, 4 refused
    // keys and 16 that only look.
    const uint64_t kind = rnd() % 100;
    std::string p = port();
    if (kind < 8) {
      // One of the accounts logs in, works a while and leaves.
      const size_t a = skewed(rnd, 6);
      const std::string& ip = office[skewed(rnd, office.size())];
      const std::string user = accounts[a];
      const std::string uid = std::to_string(1001 + a);
      if (rnd() % 4)
        c.lines.push_back("Accepted publickey for " + user + " from " + ip + " port " + p + " ssh2: " + keys[a]);
      else
        c.lines.push_back("Accepted password for " + user + " from " + ip + " port " + p + " ssh2");
      // The main loop recognises an open session by the three lines queued after this one. Their
      // number and the wording of the next one cannot change without changing the test there.
      c.lines.push_back("pam_unix(sshd:session): session opened for user " + user + "(uid=" + uid + ") by (uid=0)");
      c.lines.push_back("Received disconnect from " + ip + " port " + p + ":11: disconnected by user");
      c.lines.push_back("Disconnected from user " + user + " " + ip + " port " + p);
      c.lines.push_back("pam_unix(sshd:session): session closed for user " + user);
    } else if (kind < 35) {
      // Passwords tried for a name that does not exist.
      const std::string& ip = scanners[skewed(rnd, scanners.size())];
      // Position 0 is root, which exists, so the pick starts at 1.
      const std::string user = tried[1 + skewed(rnd, std::size(tried) - 1)];
      c.lines.push_back("Invalid user " + user + " from " + ip + " port " + p);
      c.lines.push_back("pam_unix(sshd:auth): check pass; user unknown");
      c.lines.push_back("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + ip);
      c.lines.push_back("Failed password for invalid user " + user + " from " + ip + " port " + p + " ssh2");
      if (rnd() % 3) {
        c.lines.push_back("Received disconnect from " + ip + " port " + p + ":11: Bye Bye [preauth]");
        c.lines.push_back("Disconnected from invalid user " + user + " " + ip + " port " + p + " [preauth]");
      } else {
        c.lines.push_back("Connection closed by invalid user " + user + " " + ip + " port " + p + " [preauth]");
      }
    } else if (kind < 80) {
      // Passwords tried for root (or another real name), several per connection.
      // Most of them from the few hosts that keep at it for hours.
      if (rnd() % 1000 == 0) campaign[rnd() % 3] = skewed(rnd, scanners.size());
      const size_t who = skewed(rnd, 3);
      // Seven connections in eight come from one of the three campaign hosts. The others come from
      // the first quarter of scanners, with a skew toward its front.
      const bool busy = rnd() % 8 != 0;
      const std::string& ip = scanners[busy ? campaign[who] : skewed(rnd, scanners.size() / 4)];
      const std::string user = rnd() % 5 ? "root" : tried[skewed(rnd, 12)];
      // A busy host's system hands out its source ports in order.
      if (busy) {
        // Moves on by 1 to 16 and wraps within 32768 to 60999. From 60999 a step of 1 gives (28231
        // + 1) % 28232 = 0, which is 32768 again. The result replaces the pooled port drawn
        // earlier.
        next_port[who] = 32768 + (next_port[who] - 32768 + 1 + skewed(rnd, 16)) % 28232;
        p = std::to_string(next_port[who]);
      }
      c.lines.push_back("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + ip +
                        "  user=" + user);
      // The skew makes a single try the most common and six tries the rarest.
      const uint64_t tries = 1 + skewed(rnd, 6);
      for (uint64_t k = 0; k < tries; ++k)
        c.lines.push_back("Failed password for " + user + " from " + ip + " port " + p + " ssh2");
      if (tries == 6) {
        c.lines.push_back("error: maximum authentication attempts exceeded for " + user + " from " + ip + " port " + p +
                          " ssh2 [preauth]");
        c.lines.push_back("Disconnecting authenticating user " + user + " " + ip + " port " + p +
                          ": Too many authentication failures [preauth]");
        c.lines.push_back("PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + ip +
                          "  user=" + user);
      } else {
        c.lines.push_back("Received disconnect from " + ip + " port " + p + ":11: Bye Bye [preauth]");
        c.lines.push_back("Disconnected from authenticating user " + user + " " + ip + " port " + p + " [preauth]");
        // The line queued first already reports one failure, so the summary counts the others:
        // three tries give "PAM 2 more", and a single try gives no summary.
        if (tries > 1)
          c.lines.push_back("PAM " + std::to_string(tries - 1) +
                            " more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + ip +
                            "  user=" + user);
      }
    } else if (kind < 84) {
      // A key offered for an account it does not open.
      const std::string& ip = scanners[skewed(rnd, scanners.size())];
      const size_t a = skewed(rnd, 6);
      // Offers the key of the next account, wrapping from the last to the first, so it never is
      // the key of the account named.
      c.lines.push_back(std::string("Failed publickey for ") + accounts[a] + " from " + ip + " port " + p +
                        " ssh2: " + keys[(a + 1) % 6]);
      c.lines.push_back("Connection closed by authenticating user " + std::string(accounts[a]) + " " + ip + " port " +
                        p + " [preauth]");
    } else {
      // Scanners that only look.
      const std::string& ip = scanners[skewed(rnd, scanners.size())];
      // The default covers 2 values of 5, which makes the plain close twice as likely as each of
      // the other messages.
      switch (rnd() % 5) {
        case 0: c.lines.push_back("Connection reset by " + ip + " port " + p + " [preauth]"); break;
        case 1: c.lines.push_back("Did not receive identification string from " + ip + " port " + p); break;
        case 2:
          c.lines.push_back("Unable to negotiate with " + ip + " port " + p +
                            ": no matching key exchange method found. Their offer: "
                            "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1 [preauth]");
          break;
        default: c.lines.push_back("Connection closed by " + ip + " port " + p + " [preauth]"); break;
      }
    }
    open.push_back(std::move(c));
  };
  while (out.size() < bytes) {
    // A new connection now and then; else the next line of an open one.
    if (open.empty() || (open.size() < 3 && rnd() % 6 == 0)) start();
    // Finds the connection whose next line is due first. The test is strict, so on a tie the one
    // opened earlier wins. The step above has made sure that open holds at least one, and it never
    // lets more than three be open together.
    size_t pick = 0;
    for (size_t k = 1; k < open.size(); ++k)
      if (open[k].due < open[pick].due) pick = k;
    Conn& c = open[pick];
    // The clock only moves forward: a line that is due later pulls it up, and an overdue one is
    // stamped with the present time. This keeps the timestamps in order although connections
    // overlap.
    if (c.due > now) now = c.due;
    int y;
    unsigned mo, d;
    civil(static_cast<int64_t>(now / 86400), y, mo, d);
    const unsigned h = now / 3600 % 24, mi = now / 60 % 60, se = now % 60;
    const int n = std::snprintf(head, sizeof head, "%s %2u %02u:%02u:%02u web-03 sshd[%llu]: ", kMonths[mo - 1], d, h,
                                mi, se, (unsigned long long)c.pid);
    out.append(head, static_cast<size_t>(n));
    out += c.lines.front();
    out += '\n';
    c.lines.pop_front();
    // Sessions stay open for minutes, failures follow in seconds.
    const bool session = c.lines.size() == 3 && c.lines.front().compare(0, 17, "Received disconne") == 0 &&
                         c.lines.front().find("by user") != std::string::npos;
    // session is true right after the "session opened" line: three lines are left and the first is
    // the user's own disconnect. That line waits 60 to 1859 seconds, which leaves room for other
    // connections in between; elsewhere the wait is 0 to 3 seconds.
    c.due = now + (session ? 60 + rnd() % 1800 : rnd() % 4);
    // Has to come after the last use of c, which refers to the element removed here.
    if (c.lines.empty()) open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
    now += rnd() % 4 == 0 ? 1 : 0;
  }
  return out;
}

Bytes apache_access_log(size_t bytes) {
  static const char* pages[] = {
      "/", "/index.html", "/favicon.ico", "/css/site.min.css", "/js/app.bundle.js", "/images/logo.png",
      "/blog/", "/products/", "/api/v1/status", "/robots.txt", "/about/", "/contact/", "/login", "/search",
      "/products/widget-pro", "/products/widget-mini", "/blog/2023/10/release-notes", "/blog/2023/09/scaling-postgres",
      "/docs/getting-started", "/docs/api/authentication", "/images/hero-1600.jpg", "/fonts/inter-var.woff2",
      "/feed.xml", "/sitemap.xml", "/wp-login.php", "/.env", "/cart", "/checkout", "/account/orders", "/downloads/setup-2.4.1.exe"};
  static const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0_3 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/119.0",
      "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Mobile Safari/537.36",
      "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Safari/537.36 Edg/118.0.2088.76",
      "curl/7.88.1", "python-requests/2.31.0", "Go-http-client/1.1",
      "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)"};
  static const char* referers[] = {"-", "https://www.example.com/", "https://www.google.com/",
                                   "https://www.example.com/products/", "https://www.example.com/blog/",
                                   "https://duckduckgo.com/", "https://www.bing.com/", "https://t.co/x7Yk2Lq"};
  XorShift rnd;
  std::vector<std::string> clients(6000);
  for (auto& a : clients) a = dotted(rnd());
  // Each static page has its size; dynamic ones vary around theirs.
  std::vector<uint64_t> sizes(std::size(pages));
  for (auto& z : sizes) z = 300 + rnd() % 90000;
  Bytes out;
  out.reserve(bytes + 1024);
  uint64_t now = 1696946136;
  char line[768];
  while (out.size() < bytes) {
    now += rnd() % 3 == 0 ? 1 : 0;
    const size_t c = skewed(rnd, clients.size());
    // The order of pages is also their popularity, since low indexes are drawn most. The tests on
    // pg below rely on fixed positions as well: 7 is the product list, 12 the login, 13 the
    // search, and 24 and 25 are the two paths that are not found.
    const size_t pg = skewed(rnd, std::size(pages));
    const uint64_t r = rnd();
    int y;
    unsigned mo, d;
    civil(static_cast<int64_t>(now / 86400), y, mo, d);
    const unsigned h = now / 3600 % 24, mi = now / 60 % 60, se = now % 60;
    std::string path = pages[pg];
    if (pg == 13) path += "?q=" + std::string(tried_word(r));
    else if (pg == 7 && r % 4 == 0) path += "?page=" + std::to_string(2 + r % 9);
    const char* method = pg == 12 && r % 3 == 0 ? "POST" : r % 97 == 0 ? "HEAD" : "GET";
    unsigned status = 200;
    uint64_t size = sizes[pg];
    // The first branch that matches wins. The two missing paths get 404, then about one request in
    // 50 becomes a 304 and one in 211 a 500, and a login POST that gets this far is a 302. The
    // rest stay at 200, and the last branch adds up to 3999 bytes for the home page and for index
    // 13 and up.
    if (pg == 24 || pg == 25) {
      status = 404;
      size = 196;
    } else if (r % 50 == 0) {
      status = 304;
      size = 0;
    } else if (r % 211 == 0) {
      status = 500;
      size = 531;
    } else if (pg == 12 && method[0] == 'P') {
      status = 302;
      size = 0;
    } else if (pg == 0 || pg >= 13) {
      size = sizes[pg] + (r >> 20) % 4000;
    }
    // A response without a body shows a dash, as the common log format has it.
    const std::string bytes_field = size == 0 ? "-" : std::to_string(size);
    // The agent is tied to the client: c * 7 picks a place in the list of 12, and one bit of r
    // chooses between it and the next. Client 3 gets (21 + 0) % 12 = 9 or (21 + 1) % 12 = 10. As 7
    // and 12 share no factor, neighbouring clients are spread over the whole list.
    const int n = std::snprintf(line, sizeof line, "%s - - [%02u/%s/%d:%02u:%02u:%02u +0000] \"%s %s HTTP/%s\" %u %s \"%s\" \"%s\"\n",
                                clients[c].c_str(), d, kMonths[mo - 1], y, h, mi, se, method, path.c_str(),
                                (r >> 8) % 5 ? "1.1" : "2.0", status, bytes_field.c_str(),
                                referers[skewed(rnd, std::size(referers))], agents[(c * 7 + (r >> 30) % 2) % std::size(agents)]);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes osm_extract(size_t bytes) {
  static const char* streets[] = {"Rue de la Gare", "Grand-Rue", "Rue Principale", "Route d'Arlon", "Boulevard Royal",
                                  "Rue du Moulin", "Um Bierg", "Rue de l'Église", "Rue des Champs", "Am Duerf"};
  static const char* highways[] = {"residential", "service", "footway", "track", "unclassified", "tertiary",
                                   "secondary", "path", "primary", "cycleway"};
  static const char* amenities[] = {"bench", "parking", "restaurant", "cafe", "waste_basket", "school", "pharmacy",
                                    "place_of_worship", "bank", "fuel"};
  XorShift rnd;
  Bytes out;
  out.reserve(bytes + 4096);
  out += "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"osmium/1.16.0\">\n";
  out += "  <bounds minlat=\"49.4478\" minlon=\"5.7357\" maxlat=\"50.1827\" maxlon=\"6.5312\"/>\n";
  // Formats an integer count of 1e-7 degrees. The sign is split off first, because -5000000 /
  // 10000000 is 0 and would lose it; the result is -0.5. Trailing zeros are dropped, so 496116000
  // becomes 49.6116.
  auto coord = [](int64_t q) {
    char b[32];
    const int64_t a = q < 0 ? -q : q;
    std::snprintf(b, sizeof b, "%s%lld.%07lld", q < 0 ? "-" : "", (long long)(a / 10000000), (long long)(a % 10000000));
    std::string s = b;
    while (s.back() == '0') s.pop_back();
    // The loop above stops at the decimal point at the latest, so the zero of a whole number such
    // as 50 survives and only the point is removed.
    if (s.back() == '.') s.pop_back();
    return s;
  };
  // Goes back from a fixed end by a skewed number of days, 0 to 4999, and a random time of day.
  // The skew puts about half of the stamps within the last 70 days or so.
  auto stamp = [&] {
    // Edits cluster in recent years.
    const uint64_t t = 1704067200 - (skewed(rnd, 5000) * 86400 + rnd() % 86400);
    int y;
    unsigned mo, d;
    civil(static_cast<int64_t>(t / 86400), y, mo, d);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02u:%02u:%02uZ", y, mo, d, unsigned(t / 3600 % 24),
                  unsigned(t / 60 % 60), unsigned(t % 60));
    return std::string(b);
  };
  // Writes both strings as they are, without XML escaping, so they must not hold an ampersand, a
  // less-than sign or a double quote.
  auto tag = [&](const std::string& k, const std::string& v) { out += "    <tag k=\"" + k + "\" v=\"" + v + "\"/>\n"; };
  // Who made each edit: a few mappers make most of them, each edit in a
  // changeset of its own mapper, changesets numbered in time.
  static const char* names[] = {"jmeyer", "Lux_Mapper", "woodpeck_fixbot", "Carto-Lu", "pierre_v", "GeoAnna",
                                "bot-mode", "kartograf", "Stefan N", "tracks_lu", "NorthEast", "m.hoffmann"};
  // Each entry is a piece of markup that starts with the quote closing the timestamp attribute and
  // ends inside the changeset attribute. by adds the number and the last quote, so callers leave
  // the timestamp's quote open and put by's text right after it. The uid and the name are fixed
  // here, which keeps them paired.
  std::vector<std::string> mappers(400);
  for (size_t k = 0; k < mappers.size(); ++k)
    mappers[k] = "\" uid=\"" + std::to_string(10000 + rnd() % 19000000) + "\" user=\"" +
                 (k < std::size(names) ? std::string(names[k]) : "mapper" + std::to_string(rnd() % 100000)) +
                 "\" changeset=\"";
  auto by = [&] {
    return mappers[skewed(rnd, mappers.size())] + std::to_string(5000000 + rnd() % 140000000) + "\"";
  };
  const int64_t towns[][2] = {{496116000, 61319000}, {494950000, 59806000}, {497800000, 60800000},
                              {499300000, 61500000}, {496500000, 64000000}, {498600000, 60300000}};
  // Nodes are made in runs (a way drawn at once): ids close together, each
  // point a step from the last.
  std::vector<std::pair<int64_t, int64_t>> runs;  // first id, count
  int64_t id = 245112000, lat = towns[0][0], lon = towns[0][1];
  uint64_t house = 1;
  // Nodes fill about the first 70% of the target, ways run to 96% and relations take the rest. The
  // order matters, since ways refer to nodes, and relations to ways, that are already written.
  while (out.size() < bytes * 7 / 10) {
    // About one run in 40 starts afresh within 0.01 degrees of a town; the others go on from where
    // the last run ended.
    if (rnd() % 40 == 0) {
      const auto& t = towns[skewed(rnd, 6)];
      lat = t[0] + static_cast<int64_t>(rnd() % 200001) - 100000;
      lon = t[1] + static_cast<int64_t>(rnd() % 200001) - 100000;
    }
    // id already stands just past the last run, so a further step of at least 1 keeps the ids
    // unique and rising.
    id += 1 + static_cast<int64_t>(skewed(rnd, 5000));
    const int64_t count = 2 + static_cast<int64_t>(skewed(rnd, 40));
    runs.push_back({id, count});
    // Drawn once for the whole run, so that all its nodes share one time, version and mapper, as
    // in a single edit.
    const std::string ts = stamp();
    const std::string version = std::to_string(1 + skewed(rnd, 12));
    const std::string who = by();
    for (int64_t k = 0; k < count; ++k, ++id) {
      // A step is at most 0.00008 degrees in latitude and 0.00012 in longitude, so neighbouring
      // nodes mostly share their leading digits.
      lat += static_cast<int64_t>(rnd() % 1601) - 800;
      lon += static_cast<int64_t>(rnd() % 2401) - 1200;
      const std::string headline = "  <node id=\"" + std::to_string(id) + "\" version=\"" + version +
                                   "\" timestamp=\"" + ts + who + " lat=\"" + coord(lat) + "\" lon=\"" + coord(lon) + "\"";
      const uint64_t kind = rnd() % 100;
      // Of 100 nodes about 90 are bare points on one line, 7 carry an address and 3 an amenity.
      if (kind < 90) {
        out += headline + "/>\n";
      } else if (kind < 97) {
        out += headline + ">\n";
        tag("addr:city", streets[0]);
        // house starts at 1, so the numbers run from 2 to 120, then 1, and round again.
        tag("addr:housenumber", std::to_string(house++ % 120 + 1));
        tag("addr:postcode", "L-" + std::to_string(1110 + skewed(rnd, 8000)));
        tag("addr:street", streets[skewed(rnd, 10)]);
        out += "  </node>\n";
      } else {
        out += headline + ">\n";
        tag("amenity", amenities[skewed(rnd, 10)]);
        if (rnd() % 2) tag("name", std::string(streets[skewed(rnd, 10)]));
        out += "  </node>\n";
      }
    }
  }
  int64_t way = 22470000;
  std::vector<int64_t> ways;
  for (size_t w = 0; out.size() < bytes * 96 / 100; ++w) {
    // Each way follows one run of nodes, and the runs are used again from the start when there are
    // more ways than runs. runs must not be empty here, because its size is the divisor.
    const auto& [first, count] = runs[w % runs.size()];
    way += 1 + static_cast<int64_t>(skewed(rnd, 300));
    ways.push_back(way);
    out += "  <way id=\"" + std::to_string(way) + "\" version=\"" + std::to_string(1 + skewed(rnd, 15)) +
           "\" timestamp=\"" + stamp() + by() + ">\n";
    // The node loop numbered the run from first without gaps, so each reference names a node that
    // is in the text.
    for (int64_t k = 0; k < count; ++k) out += "    <nd ref=\"" + std::to_string(first + k) + "\"/>\n";
    const uint64_t kind = rnd() % 10;
    if (kind < 6) {
      tag("highway", highways[skewed(rnd, 10)]);
      if (rnd() % 2) tag("name", streets[skewed(rnd, 10)]);
      if (rnd() % 4 == 0) tag("surface", rnd() % 2 ? "asphalt" : "gravel");
      if (rnd() % 6 == 0) tag("maxspeed", rnd() % 2 ? "50" : "30");
    } else if (kind < 9) {
      tag("building", rnd() % 4 ? "yes" : "house");
    } else {
      tag("landuse", rnd() % 2 ? "farmland" : "meadow");
    }
    out += "  </way>\n";
  }
  int64_t rel = 407400;
  while (out.size() < bytes) {
    rel += 1 + static_cast<int64_t>(skewed(rnd, 200));
    out += "  <relation id=\"" + std::to_string(rel) + "\" version=\"" + std::to_string(1 + skewed(rnd, 40)) +
           "\" timestamp=\"" + stamp() + by() + ">\n";
    // The members are ways at consecutive positions from a random start, cut short at the end of
    // the list. ways must hold at least one entry, because its size is the divisor.
    size_t at = static_cast<size_t>(rnd() % ways.size());
    const size_t n = 1 + skewed(rnd, 12);
    for (size_t k = 0; k < n && at < ways.size(); ++k, ++at)
      out += "    <member type=\"way\" ref=\"" + std::to_string(ways[at]) + "\" role=\"" +
             (k == 0 ? "outer" : rnd() % 4 ? "" : "inner") + "\"/>\n";
    tag("type", rnd() % 3 ? "multipolygon" : "route");
    if (rnd() % 2) tag("name", streets[skewed(rnd, 10)]);
    out += "  </relation>\n";
  }
  // Added after the target has been reached, so the document is closed whatever the size asked
  // for.
  out += "</osm>\n";
  return out;
}

Bytes linux_syslog(size_t lines, uint64_t seed) {
  static const char* hosts[] = {"web01", "web02", "db01"};
  static const char* users[] = {"deploy", "root", "backup", "alice", "nagios"};
  static const char* ifaces[] = {"eth0", "eth1", "wlan0"};
  XorShift rnd;
  // Seed 0 leaves the default state as it is. The multiplier is odd, so different seeds give
  // different products and with them different starting states.
  rnd.x ^= seed * 0x9e3779b97f4a7c15ull;
  Bytes out;
  uint64_t t = 3 * 86400 + 6 * 3600;
  uint64_t pid = 1200;
  char line[400];
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::vector<std::string> peers;
  for (size_t i = 0; i < lines; ++i) {
    t += rnd() % 9;
    // The pid moves on in about one line of five, so neighbouring lines often share it.
    if (rnd() % 5 == 0) pid += 1 + rnd() % 40;
    const char* host = hosts[skewed(rnd, 3)];
    char stamp[32];
    // months is one string of three-letter names: the offset is three times the month's index and
    // %.3s cuts one name out, so index 1 gives offset 3 and Feb. The day stays within 1 to 28,
    // which is valid in every month.
    std::snprintf(stamp, sizeof stamp, "%.3s %2u %02u:%02u:%02u", months + 3 * (t / (31 * 86400) % 12),
                  unsigned(1 + t / 86400 % 28), unsigned(t / 3600 % 24), unsigned(t / 60 % 60), unsigned(t % 60));
    // Peers come back: a few dozen addresses make most of the lines.
    if (peers.empty())
      for (int p = 0; p < 40; ++p) peers.push_back(dotted(rnd()));
    const std::string who = peers[skewed(rnd, peers.size())];
    // Shares out of 100: 22 key logins, 12 session lines, 18 cron, 12 systemd, 10 firewall, 10
    // mail, 6 DHCP, 5 rsyslogd and 5 from the rare list.
    const uint64_t k = rnd() % 100;
    int n = 0;
    if (k < 22)
      n = std::snprintf(line, sizeof line, "%s %s sshd[%llu]: Accepted publickey for %s from %s port %u ssh2: RSA SHA256:%016llx\n",
                        stamp, host, (unsigned long long)pid, users[skewed(rnd, 5)], who.c_str(),
                        unsigned(1024 + rnd() % 64000), (unsigned long long)(rnd() % 40));
    else if (k < 34)
      n = std::snprintf(line, sizeof line, "%s %s sshd[%llu]: pam_unix(sshd:session): session %s for user %s by (uid=0)\n",
                        stamp, host, (unsigned long long)pid, rnd() % 2 ? "opened" : "closed", users[skewed(rnd, 5)]);
    else if (k < 52)
      n = std::snprintf(line, sizeof line, "%s %s CRON[%llu]: (%s) CMD (%s)\n", stamp, host,
                        (unsigned long long)(pid + rnd() % 9), rnd() % 3 ? "root" : "backup",
                        rnd() % 2 ? "cd / && run-parts --report /etc/cron.hourly"
                                  : "command -v debian-sa1 > /dev/null && debian-sa1 1 1");
    else if (k < 64)
      n = std::snprintf(line, sizeof line, "%s %s systemd[1]: %s %s.service - %s.\n", stamp, host,
                        rnd() % 2 ? "Starting" : "Finished",
                        rnd() % 2 ? "logrotate" : rnd() % 2 ? "apt-daily" : "man-db",
                        rnd() % 2 ? "Rotate log files" : "Daily apt download activities");
    else if (k < 74)
      n = std::snprintf(line, sizeof line, "%s %s kernel: [%llu.%06llu] [UFW BLOCK] IN=%s OUT= SRC=%s DST=10.0.0.%u PROTO=TCP SPT=%u DPT=%u\n",
                        stamp, host, (unsigned long long)(t - 3 * 86400), (unsigned long long)(t * 7919 % 1000000),
                        ifaces[skewed(rnd, 3)], who.c_str(), unsigned(rnd() % 20), unsigned(1024 + rnd() % 64000),
                        rnd() % 2 ? 22u : rnd() % 2 ? 23u : 3389u);
    else if (k < 84)
      n = std::snprintf(line, sizeof line, "%s %s postfix/smtpd[%llu]: connect from unknown[%s]\n", stamp, host,
                        (unsigned long long)(pid + 3), who.c_str());
    else if (k < 90)
      n = std::snprintf(line, sizeof line, "%s %s dhclient[%llu]: DHCPACK of 10.0.0.%u from 10.0.0.1 (xid=0x%08llx)\n",
                        stamp, host, (unsigned long long)(900 + rnd() % 3), unsigned(rnd() % 250),
                        (unsigned long long)(0x5e1c0000 + rnd() % 16));
    else if (k < 95)
      n = std::snprintf(line, sizeof line, "%s %s rsyslogd: [origin software=\"rsyslogd\" swVersion=\"8.2112.0\" x-pid=\"%llu\"] rsyslogd was HUPed\n",
                        stamp, host, (unsigned long long)(pid - 100));
    else {
      // The rarer daemons, a kind of line each.
      static const char* rare[] = {
          "ntpd[%llu]: adjusting local clock by %.6fs",
          "smartd[%llu]: Device: /dev/sda [SAT], SMART Usage Attribute: 194 Temperature_Celsius changed from %.0f",
          "dbus-daemon[%llu]: [system] Successfully activated service 'org.freedesktop.nm_dispatcher' %.0f",
          "snapd[%llu]: autorefresh.go:%.0f: auto-refresh: all snaps are up-to-date",
          "kernel: [%llu.000000] EXT4-fs (sda1): re-mounted. Opts: errors=remount-ro, commit=%.0f",
          "sudo[%llu]:   alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/apt update %.0f",
          "named[%llu]: client @0x7f3c2c0 10.0.0.7#%.0f: query (cache) 'example.org/A/IN' denied",
          "avahi-daemon[%llu]: Registering new address record for 10.0.0.%.0f on eth0.IPv4."};
      // Every entry of rare takes one %llu and then one floating-point value, in that order, so a
      // single call serves them all and a new entry must do the same. The value runs from 0 to
      // about 2, or to about 80 when the factor is 40.
      char msg[300];
      std::snprintf(msg, sizeof msg, rare[rnd() % 8], (unsigned long long)(pid + rnd() % 30),
                    static_cast<double>(rnd() % 2000) / 997.0 * (rnd() % 2 ? 1 : 40));
      n = std::snprintf(line, sizeof line, "%s %s %s\n", stamp, host, msg);
    }
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes small_vcf(size_t records, size_t samples) {
  Bytes s = "##fileformat=VCFv4.2\n##source=qv5\n##contig=<ID=chr7,length=159345973>\n"
            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (size_t i = 0; i < samples; ++i) s += "\tNA" + std::to_string(12878 + i);
  s += "\n";
  static const char* bases[] = {"A", "C", "G", "T"};
  XorShift rnd;
  auto unit = [&] { return static_cast<double>(rnd() >> 11) * 0x1p-53; };
  uint64_t pos = 117120000;
  char info[32];
  for (size_t k = 0; k < records; ++k) {
    pos += 1 + rnd() % 900;
    // Most variants are rare.
    const double af = std::pow(unit(), 4.0) * 0.5;
    // alt is ref moved on by 1 to 3 places modulo 4, so the two bases always differ: ref 3 moved
    // by 3 gives 6 % 4 = 2.
    const int ref = static_cast<int>(rnd() % 4), alt = (ref + 1 + static_cast<int>(rnd() % 3)) % 4;
    // The fourth power pushes af toward 0: about half of the records lie below 0.5^4 * 0.5 =
    // 0.03125, and none reaches 0.5. The column shows three decimals, while the genotypes below
    // use the full value.
    std::snprintf(info, sizeof info, "AF=%.3f", af);
    s += "chr7\t" + std::to_string(pos) + "\trs" + std::to_string(100000 + rnd() % 90000000) + "\t" + bases[ref] +
         "\t" + bases[alt] + "\t" + std::to_string(40 + rnd() % 60) + "\tPASS\t" + info + "\tGT";
    for (size_t i = 0; i < samples; ++i) {
      s += '\t';
      // The two alleles of a sample are drawn separately, each being 1 with probability af. The
      // bar between them marks the genotype as phased.
      s += unit() < af ? '1' : '0';
      s += '|';
      s += unit() < af ? '1' : '0';
    }
    s += '\n';
  }
  return s;
}

Bytes growing_vocabulary_log(size_t bytes, size_t every) {
  XorShift rnd;
  auto word = [&] {
    static const char* sy[] = {"ka", "ro", "mel", "ti", "sar", "von", "qu", "li", "dex", "an", "por", "zu", "nim",
                               "er", "gal", "tho", "bre", "is", "ux", "fen"};
    std::string w;
    const size_t parts = 2 + rnd() % 3;
    for (size_t i = 0; i < parts; ++i) w += sy[rnd() % 20];
    return w;
  };
  // A template: fresh words with numbered and named slots between them.
  std::vector<std::vector<std::string>> templates;
  Bytes out;
  out.reserve(bytes + 512);
  uint64_t ms = 1709251200000, pid = 3100;
  char head[96];
  for (size_t line = 0; out.size() < bytes; ++line) {
    if (line % every == 0) {
      std::vector<std::string> t;
      const size_t words = 6 + rnd() % 6;
      // About one place in four becomes a numbered slot. The mark cannot be mistaken for a word,
      // since the syllables hold letters only.
      for (size_t i = 0; i < words; ++i) t.push_back(rnd() % 4 == 0 ? "#" : word());
      templates.push_back(std::move(t));
    }
    ms += rnd() % 2000;
    if (rnd() % 50 == 0) pid += 1 + rnd() % 7;
    // Most lines come from the newest templates, some from any before.
    const size_t n = templates.size();
    // Two lines in three use one of the four newest templates, counted back from the end, and min
    // stops the count at the first template while there are fewer than four. With n = 2 and a draw
    // of 3 the index is 1 - min(1, 3) = 0. The remaining lines pick from all templates alike.
    const size_t pick = rnd() % 3 ? n - 1 - std::min(n - 1, skewed(rnd, 4)) : rnd() % n;
    // The app number depends only on pick, so a template is always logged by the same app.
    const int h = std::snprintf(head, sizeof head, "%llu.%03llu app%02llu svc[%llu]: ", (unsigned long long)(ms / 1000),
                                (unsigned long long)(ms % 1000), (unsigned long long)(pick % 7),
                                (unsigned long long)pid);
    out.append(head, static_cast<size_t>(h));
    for (const std::string& w : templates[pick]) {
      if (w == "#")
        out += std::to_string(rnd() % 100000);
      else
        out += w;
      out += ' ';
    }
    // A space was written after each word; the last one becomes the line end.
    out.back() = '\n';
  }
  return out;
}

}  // namespace qv5::bench

namespace qv5::bench {

Bytes hdfs_datanode_log(size_t bytes) {
  static const char* msgs[] = {
      "dfs.DataNode$PacketResponder: PacketResponder %llu for block blk_%lld terminating",
      "dfs.DataNode$DataXceiver: Receiving block blk_%lld src: /10.251.%llu.%llu:%llu dest: /10.251.%llu.%llu:50010",
      "dfs.FSNamesystem: BLOCK* NameSystem.addStoredBlock: blockMap updated: 10.250.%llu.%llu:50010 is added to "
      "blk_%lld size %llu",
      "dfs.DataNode$PacketResponder: Received block blk_%lld of size %llu from /10.250.%llu.%llu",
      "dfs.DataBlockScanner: Verification succeeded for blk_%lld"};
  XorShift rnd;
  // Starts from another state than hdfs_log_csv does, so the two do not walk through the same
  // sequence of draws.
  rnd.x ^= 0x5bd1e995u;
  Bytes out;
  out.reserve(bytes + 512);
  uint64_t t = 0;
  char msg[300], line[400];
  while (out.size() < bytes) {
    t += rnd() % 3;
    // Sign and magnitude are drawn separately. The magnitude stays below 9 * 10^18, which a signed
    // 64-bit number can hold with either sign.
    const long long blk = (long long)(rnd() % 2 ? 1 : -1) * (long long)(rnd() % 9000000000000000000ull);
    const unsigned long long a = rnd() % 256, b = rnd() % 256, port = 30000 + rnd() % 30000,
                             size = rnd() % 2 ? 67108864 : rnd() % 67108864;
    // The formats take their arguments in different orders and numbers, so a case and its entry in
    // msgs have to be changed together.
    switch (rnd() % 5) {
      case 0: std::snprintf(msg, sizeof msg, msgs[0], (unsigned long long)(rnd() % 3), blk); break;
      case 1: std::snprintf(msg, sizeof msg, msgs[1], blk, a, b, port, b, a); break;
      case 2: std::snprintf(msg, sizeof msg, msgs[2], a, b, blk, size); break;
      case 3: std::snprintf(msg, sizeof msg, msgs[3], blk, size, a, b); break;
      default: std::snprintf(msg, sizeof msg, msgs[4], blk);
    }
    // The modulus keeps the time field at six digits: its largest value is 203615 + 759999 =
    // 963614.
    const int n =
        std::snprintf(line, sizeof line, "081109 %06llu %llu INFO %s\n", (unsigned long long)(203615 + t % 760000),
                      (unsigned long long)(140 + rnd() % 3000), msg);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes two_part_log(size_t bytes, double head_share) {
  // head_share must lie between 0 and 1, so that the head does not outgrow bytes and the
  // subtraction for the tail below does not wrap.
  const size_t head_len = static_cast<size_t>(static_cast<double>(bytes) * head_share);
  // The generated text ends with the line that reaches head_len, so the resize cuts back to the
  // last line that ends within it: with head_len 100 and newlines at 79 and 150, 80 bytes stay.
  // For head_len 0 the text is empty, rfind returns npos, and npos + 1 is 0.
  Bytes out = sshd_internet_log(head_len);
  // Whole lines of each part.
  out.resize(out.rfind('\n', head_len ? head_len - 1 : 0) + 1);
  // Asks for what the head has really left free, so the bytes lost in its cut go to the tail.
  Bytes tail = hdfs_datanode_log(bytes - out.size());
  // Cuts the tail in the same way, so the total never passes bytes. If no whole line fits, rfind
  // finds nothing and the tail becomes empty.
  tail.resize(tail.rfind('\n', bytes - out.size() - 1) + 1);
  out += tail;
  return out;
}

}  // namespace qv5::bench
