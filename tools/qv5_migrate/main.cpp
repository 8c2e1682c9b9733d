// The stand-alone `qv5_migrate` program.
#include "tools/qv5_migrate/migrate.hpp"

int main(int argc, char** argv) { return qv5_migrate_main(argc, argv); }
