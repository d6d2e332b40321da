// A wrapper that reaches up into the controller: the one offence the include check must report.
#pragma once
#include "controller/impl.h"
