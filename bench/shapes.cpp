#include "bench/shapes.hpp"

#include <cstdio>
#include <string>

#include "bench/baselines.hpp"

namespace qv5::bench {

namespace {

// A block id as HDFS writes it: blk_ and a signed 64-bit number, drawn from
// a pool so that each block appears in several records.
std::string block_id(XorShift& rnd, const std::vector<int64_t>& pool) {
  return "blk_" + std::to_string(pool[rnd() % pool.size()]);
}

std::string ip(XorShift& rnd, int a) {
  return "10." + std::to_string(a) + "." + std::to_string(rnd() % 256) + "." + std::to_string(rnd() % 256);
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
    std::string content, tmpl;
    for (const char* p = templates[e]; *p; ++p) {
      if (*p != '{') {
        content += *p;
        tmpl += *p;
        continue;
      }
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
    auto quoted = [](const std::string& s) {
      return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
    };
    const uint64_t r = rnd();
    const int n = std::snprintf(head, sizeof head, "%llu,081109,%06llu,%llu,%s,%s,", (unsigned long long)line,
                                (unsigned long long)(t % 240000), (unsigned long long)(100 + r % 30000),
                                r % 10 < 8 ? "INFO" : r % 10 == 8 ? "WARN" : "ERROR", components[(r >> 20) % 7]);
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
    t += rnd() % 4;
    const uint64_t r = rnd(), pid = 20000 + r % 9000;
    const std::string addr = "183.62." + std::to_string((r >> 16) % 256) + "." + std::to_string((r >> 24) % 256);
    const char* user = users[(r >> 32) % 9];
    const unsigned port = 1024 + static_cast<unsigned>((r >> 40) % 60000);
    const unsigned d = 10 + t / 86400 % 20, h = t / 3600 % 24, m = t / 60 % 60, s = t % 60;
    int n = 0;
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
    const uint64_t r = rnd(), r2 = rnd();
    const size_t ty = r % 7;
    int n = std::snprintf(line, sizeof line,
                          "{\"event_id\":%llu,\"ts\":%llu,\"type\":\"%s\",\"user\":\"u%06llu\",\"session\":\"%016llx\","
                          "\"page\":\"%s\",\"ua\":\"%s\",\"ip\":\"192.0.%llu.%llu\"",
                          (unsigned long long)id++, (unsigned long long)ts, types[ty],
                          (unsigned long long)(r2 % 50000), (unsigned long long)(r2 >> 8), pages[(r >> 8) % 7],
                          agents[(r >> 16) % 3], (unsigned long long)((r >> 24) % 256),
                          (unsigned long long)((r >> 32) % 256));
    if (ty == 3)
      n += std::snprintf(line + n, sizeof line - n, ",\"amount\":%llu.%02llu,\"items\":%llu",
                         (unsigned long long)((r >> 40) % 500), (unsigned long long)((r >> 48) % 100),
                         (unsigned long long)(1 + (r >> 56) % 5));
    if (ty == 6) n += std::snprintf(line + n, sizeof line - n, ",\"query\":\"term%llu\"", (unsigned long long)(r2 % 900));
    n += std::snprintf(line + n, sizeof line - n, "}\n");
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qv5::bench
