#pragma once

// The few self-painting widgets the building blocks are made of, one header per family under
// ui/widgets/, each beside its .cpp file.

#include "ui/widgets/brand_tile.h"
#include "ui/widgets/button.h"
#include "ui/widgets/icon.h"
#include "ui/widgets/surface.h"
#include "ui/widgets/text.h"
