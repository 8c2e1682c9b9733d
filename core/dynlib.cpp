/*
 * Finds shared libraries by absolute path and returns the address of one symbol in them. The two
 * loaders differ only in their starting directory, that of the running program or that of the
 * object holding an anchor address. Both then hand two candidate paths to one helper, which
 * reports a failure as a null pointer with the reason in a string.
 */
#include "core/dynlib.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace qv5 {

std::string program_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

std::string library_dir_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname || info.dli_fname[0] != '/') return "";
  const std::string p = info.dli_fname;
  // The check above guarantees a leading slash, so rfind always finds one.
  return p.substr(0, p.rfind('/'));
}

namespace {

// Opens the first of `candidates` that exists (the first one when none
// does, so that the loader's message names it) and looks `symbol` up.
void* open_symbol(const std::string (&candidates)[2], const char* symbol, std::string& why) {
  const std::string* chosen = &candidates[0];
  for (const std::string& c : candidates)
    if (::access(c.c_str(), F_OK) == 0) {
      chosen = &c;
      break;
    }
  // RTLD_NOW makes an unresolved function fail here, where the reason can be reported, rather than
  // at its first call.
  void* handle = dlopen(chosen->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    why = e ? e : "cannot load " + *chosen;
    return nullptr;
  }
  // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle, symbol);
  if (!sym) {
    const char* e = dlerror();
    why = e ? e : *chosen + ": no entry point " + symbol;
    return nullptr;
  }
  return sym;
}

}  // namespace

void* load_library_symbol(const std::string& library, const char* symbol, std::string& why) {
  const std::string dir = program_dir();
  if (dir.empty()) {
    why = "cannot locate the program's library directory";
    return nullptr;
  }
  const std::string file = "lib" + library + ".so";
  // For a program in /opt/x/bin the first candidate is /opt/x/bin/../lib/qv5/ followed by the file
  // name.
  const std::string candidates[] = {dir + "/../lib/qv5/" + file, dir + "/../lib/" + file};
  return open_symbol(candidates, symbol, why);
}

void* load_module_symbol(const void* anchor, const std::string& library, const char* symbol,
                         std::string& why) {
  const std::string dir = library_dir_of(anchor);
  if (dir.empty()) {
    why = "cannot locate the directory of the library that needs lib" + library + ".so";
    return nullptr;
  }
  const std::string file = "lib" + library + ".so";
  const std::string candidates[] = {dir + "/" + file, dir + "/qv5/" + file};
  return open_symbol(candidates, symbol, why);
}

}  // namespace qv5
