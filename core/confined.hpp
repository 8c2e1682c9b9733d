// Third-party decoders of untrusted bytes (the PDF library, the JPEG 2000
// library) run here: in a forked child whose address space and CPU time
// the kernel limits to an allowance, whatever the library does with the
// bytes. No check of the input can promise what a library will allocate; a
// limit the kernel enforces can. The child hands its result back over a
// pipe, a piece at a time; the caller's own checks stay in front as the
// fast path, never as the bound.
//
// The child runs only the decoder, writes to the pipe and ends with _exit:
// it never returns into the caller's code, runs no exit handlers, flushes
// no inherited buffer and keeps no inherited descriptor but the pipe's (so
// a service's sockets are not held open by it). It dies with its parent.
// As across exec, the parent's signal handlers are reset to their defaults
// in it and what the parent ignores stays ignored (a decode under nohup
// lives through a hangup); no signal is blocked.
// A decoder hands its errors back as their kind and text; a child killed
// by a limit, one that runs out of memory, crashes or ends without an
// answer is AllowanceExceeded, the one refusal. The parent waits for it
// under a wall-clock limit as well (a child that blocks uses no CPU).
//
// Under the address sanitizer the address-space limit is not set: the
// sanitizer reserves terabytes of shadow at start and keeps freed blocks
// in quarantine, so the limit would refuse every decode or none; the CPU
// limit and the wall-clock limit still hold there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "core/decode_budget.hpp"

namespace qv5 {

struct ConfinedAllowance {
  // Bytes by which the child's address space may grow past what it shares
  // with its parent at the start.
  uint64_t memory = uint64_t(64) << 20;
  // CPU time of the child.
  uint64_t cpu_seconds = 30;
  // What the decode reads (its digest, say): a decode whose result was
  // once delivered within the allowance gets twice the allowance when it
  // runs again, so that a second run of what was settled (a service checks
  // a decode before it sends the status, then decodes again to send) is not
  // cut by the noise of memory layout or CPU timing. Empty: no such memory.
  Bytes settled_key;
  // The decode limit in force, the most this decode may take: the memory
  // above, doubled for a settled decode too, never passes it, and the
  // confined decodes of this process that run at once share it (one waits
  // for room the others hold, see run_confined).
  uint64_t most = UINT64_MAX;

  // The allowance of a decode that reads `input` bytes and writes about
  // `output`: twice the output plus 64 MiB, 30 CPU-seconds plus one per
  // MiB of input.
  static ConfinedAllowance for_decode(uint64_t input, uint64_t output);
};

// A confined decode stopped by its allowance (or one that ended without an
// answer). Reported as a decode limit is, with status 2. Message: "<what>
// cannot be decoded within N MB of memory and S CPU-seconds".
class AllowanceExceeded : public DecodeLimitExceeded {
 public:
  AllowanceExceeded(const std::string& what, const ConfinedAllowance& allowance);
};

// The child's side: what the decoder hands back.
class ConfinedOutput {
 public:
  explicit ConfinedOutput(int fd) : fd_(fd) {}
  // Sends one piece (any size; empty pieces are dropped).
  void send(BytesView piece);
  // Ends the child as one stopped by its allowance: for a decoder that
  // reports an allocation it could not make as an error of its own.
  [[noreturn]] void out_of_allowance();

 private:
  int fd_;
};

// Runs `body` in a confined child under `allowance` and hands the bytes it
// sends to `receive`, in order, in this process, in pieces of at most a
// MiB (not necessarily cut where the child cut them). Returns once the child
// finished; an error the body threw is thrown again here with its kind and
// text (the ValueError family, RuntimeError; others as RuntimeError naming
// the kind); a limit or a child that ended otherwise is
// AllowanceExceeded(what, allowance). An exception from `receive` kills
// the child and passes out. Nothing of the child outlives the call.
// Before the child starts, its memory is taken from what the confined
// decodes running in this process hold: it waits while they and it
// together would pass its `most`, as long as it would wait for its child,
// and then fails without having run, as a fork the system refuses does
// (OSError EAGAIN: the process's state, not the input's).

void run_confined(const std::string& what, const ConfinedAllowance& allowance,
                  const std::function<void(ConfinedOutput&)>& body, const std::function<void(BytesView)>& receive);

// Whether the address-space limit applies in this build (see above).
bool confined_memory_enforced();

}  // namespace qv5
