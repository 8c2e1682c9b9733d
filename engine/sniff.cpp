// Structural sniffing and automatic codec selection.
#include "engine/internal.hpp"
