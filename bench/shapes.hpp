// Generated inputs shaped like the data users compress, the same bytes on
// every run (seeded), about `bytes` long each:
//   - a CSV of HDFS-like log records as a log parser writes them (line id,
//     date, time, pid, level, component, content, event id and template):
//     16 templates filled with block ids, IPs, ports and sizes, fields
//     quoted where they hold commas;
//   - an sshd log (failed and accepted logins, invalid users, PAM failures,
//     disconnects, reverse-mapping warnings);
//   - an NDJSON event stream (page views, clicks, purchases with amounts,
//     searches with queries).
#pragma once

#include <cstddef>

#include "core/bytes.hpp"

namespace qv5::bench {

Bytes hdfs_log_csv(size_t bytes);
Bytes sshd_log(size_t bytes);
Bytes event_ndjson(size_t bytes);

}  // namespace qv5::bench
