// qv5_desktop: the local web app (see desktop.hpp).
#include "apps/desktop/desktop.hpp"

int main(int argc, char** argv) { return qv5::desktop::run(argc, argv); }
