// The controller including a wrapper, as the graph allows: no offence.
#pragma once
#include "ipc/wrapper.h"
#include <vector>
