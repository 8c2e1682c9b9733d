// The entry point that an engine library reached through a `qv5` forwarding
// subcommand (media, optimize, video, vault, audit, ...) exports.
//
// `qv5 <subcommand> w1 w2 ...` loads lib<engine>.so from the install's
// library directory and calls its entry with the words after the subcommand
// name, unchanged (no program name in front, possibly none at all). The
// returned value becomes the exit status of `qv5`.
//
// It lives in core because both sides use it: the libraries that export the
// entry sit below the program that loads them and include nothing of it.
#pragma once

extern "C" {
// argv[0..argc) are the forwarded words; argv[argc] is a null pointer.
int qv5_engine_entry(int argc, const char* const* argv);
}

// The symbol name, for dlsym.
#define QV5_ENGINE_ENTRY_SYMBOL "qv5_engine_entry"
