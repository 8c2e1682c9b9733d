// Libraries loaded on first use. They are opened by absolute path from the
// library directory next to the running program (<prefix>/lib/qv5, then
// <prefix>/lib), never by a bare name that the loader would resolve through
// the working directory or an inherited LD_LIBRARY_PATH. A loaded library
// stays loaded until the process ends.
#pragma once

#include <string>

namespace qv5 {

// The directory of the running program, resolved through /proc; "" when it
// cannot be found.
std::string program_dir();

// The directory of the shared object that holds `address` (pass a function
// of the calling library), as an absolute path; "" when the loader does not
// know it or names it by a relative path.
std::string library_dir_of(const void* address);

// The address of `symbol` in lib<library>.so; nullptr when the library or
// the symbol cannot be loaded, with the loader's reason in `why`.
void* load_library_symbol(const std::string& library, const char* symbol, std::string& why);

// The same for a module that belongs to a library rather than a program: it
// is looked up in the directory of the shared object that holds `anchor`,
// then in its "qv5" sub-directory, so it is found whichever program (a test,
// a service, an interpreter) loaded that library.
void* load_module_symbol(const void* anchor, const std::string& library, const char* symbol,
                         std::string& why);

}  // namespace qv5
