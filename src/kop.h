// The adapter access layer's public header.
#pragma once

#include "kopadapter.h"
#include "kopbasedriver.h"
#include "kopbios.h"
#include "kopdebug.h"
#include "kopdeviceos.h"
#include "kopdispatch.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "kopos.h"
#include "koppci.h"
#include "koppyx.h"
#include "kopregistry.h"
#include "kopstatus.h"
#include "koptime.h"
#include "koptypes.h"
