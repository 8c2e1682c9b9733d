// The stand-alone `qv5_doctor` program. An error ends it with status 1 and
// "Kind: message" on standard error, after the lines already printed.
#include "core/program.hpp"
#include "tools/qv5_doctor/doctor.hpp"

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::doctor::doctor_main({argv + 1, argv + argc}); });
}
