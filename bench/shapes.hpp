// Generated inputs shaped like the data users compress, the same bytes on
// every run (seeded), about `bytes` long each:
//   - a CSV of HDFS-like log records as a log parser writes them (line id,
//     date, time, pid, level, component, content, event id and template):
//     16 templates filled with block ids, IPs, ports and sizes, fields
//     quoted where they hold commas;
//   - an sshd log (failed and accepted logins, invalid users, PAM failures,
//     disconnects, reverse-mapping warnings);
//   - an sshd log as a lab server's reads: connections whose lines follow
//     one another, most of them a few busy hosts guessing root's password
//     up to six times, scanners trying names that do not exist, the one
//     account that logs in;
//   - an NDJSON event stream (page views, clicks, purchases with amounts,
//     searches with queries);
//   - an sshd log as a host on the internet writes it: connections whose
//     lines interleave (password and key logins, invalid users, PAM
//     failures, scanners that close or reset, sessions opened and closed),
//     users, addresses and ports drawn with the skew real logs have (a few
//     take most lines), pids increasing, time advancing;
//   - an Apache access log in the combined format (clients, pages, status
//     codes, sizes, referers and agents, each skewed as a site's traffic is);
//   - an OSM XML extract of a region as an extract tool writes it (with who
//     made each edit: uid, user, changeset): nodes in clusters with
//     increasing ids, ways over runs of nodes made together, relations over
//     ways, the common tags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace qv5::bench {

Bytes hdfs_log_csv(size_t bytes);
Bytes sshd_log(size_t bytes);
Bytes openssh_lab_log(size_t bytes);
Bytes event_ndjson(size_t bytes);
Bytes sshd_internet_log(size_t bytes);
Bytes apache_access_log(size_t bytes);
Bytes osm_extract(size_t bytes);
// A Linux syslog of `lines` RFC 3164 lines from several daemons of three
// hosts (sshd logins and sessions, cron jobs, systemd units, the kernel's
// firewall, postfix, dhclient, rsyslogd).
Bytes linux_syslog(size_t lines, uint64_t seed = 0);
// A VCF of `records` sites of one chromosome, mostly rare variants, with a
// phased genotype for each of `samples` samples.
Bytes small_vcf(size_t records, size_t samples);
// An application log whose vocabulary keeps growing: every `every` lines a
// new template of freshly made words, most lines from the newest templates.
Bytes growing_vocabulary_log(size_t bytes, size_t every = 400);
// HDFS DataNode records as the daemon writes them (date, time, pid, level,
// component: message).
Bytes hdfs_datanode_log(size_t bytes);
// A log whose head is one system's and tail another's: sshd records as a
// host on the internet writes them for `head_share` of it, then HDFS
// DataNode records. A sample from the head and the middle sees little of
// the tail.
Bytes two_part_log(size_t bytes, double head_share);

}  // namespace qv5::bench
